// An agent's request of this window and the error an operation answers it with. They live apart
// from agentOperations.ts, which loads the operations' module (agentPerform.ts) on the first request:
// that module needs them, and importing the module that loads it would make the two look like a cycle.

export interface AgentUiRequest {
  id: string
  op: string
  args: Record<string, unknown>
}

/** An operation's failure with a kind the agent understands. */
export class OperationError extends Error {
  constructor(
    readonly kind: string,
    message: string,
  ) {
    super(message)
  }
}
