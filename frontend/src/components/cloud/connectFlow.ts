import type { ConnectStep } from '../../stores/cloudSync'

// The connection dialogue: rclone asks one question after another; a browser sign-in step is
// answered "true" (the provider's page does the work), every other question goes to the writer.

/** The most steps one dialogue may take before it is given up. */
export const MAX_CONNECT_STEPS = 40

export type StepAction =
  | { kind: 'done' }
  | { kind: 'oauth' }
  | { kind: 'ask' }
  | { kind: 'tooMany' }

/** What to do with the step rclone answered, the `taken`-th one of this dialogue. */
export function nextAction(step: ConnectStep, taken: number, max = MAX_CONNECT_STEPS): StepAction {
  if (step.done || step.state === '') return { kind: 'done' }
  if (taken >= max) return { kind: 'tooMany' }
  if (step.state.includes('oauth') && !step.question) return { kind: 'oauth' }
  if (step.state.includes('oauth') && step.question?.Name === 'config_token') return { kind: 'oauth' }
  return { kind: 'ask' }
}

/** The answer sent for a question: the writer's text, or the question's default when empty. */
export function answerFor(step: ConnectStep, typed: string): string {
  if (typed !== '') return typed
  return step.question?.DefaultStr ?? ''
}

/** Whether the connection form may start: a name and a base folder that are not blank. */
export function canConnect(remoteName: string, remoteBase: string): boolean {
  return remoteName.trim() !== '' && remoteBase.trim() !== ''
}
