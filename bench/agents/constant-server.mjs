// The MCP SDK's own stdio server with one tool, vantrel_status, that answers a constant: the peer
// of the bridge in the tools/call round trip.
//   node constant-server.mjs <tests/e2e folder, which holds the SDK> <answer as JSON>
import { createRequire } from 'node:module'
import { join } from 'node:path'

const [e2e, answerText] = process.argv.slice(2)
const require = createRequire(join(e2e, 'package.json'))
const { Server } = require('@modelcontextprotocol/sdk/server/index.js')
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js')
const { CallToolRequestSchema, ListToolsRequestSchema } = require('@modelcontextprotocol/sdk/types.js')

const answer = JSON.parse(answerText)
const server = new Server({ name: 'constant', version: '1.0.0' }, { capabilities: { tools: {} } })
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{ name: 'vantrel_status', inputSchema: { type: 'object' } }],
}))
server.setRequestHandler(CallToolRequestSchema, async () => ({
  content: [{ type: 'text', text: answerText }],
  structuredContent: answer,
  isError: false,
}))
await server.connect(new StdioServerTransport())
