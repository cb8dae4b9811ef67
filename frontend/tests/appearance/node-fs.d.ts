// The Node.js calls the tests make: reading a style sheet of the page, listing the store modules.
declare module 'node:fs' {
  export function readFileSync(path: string, encoding: 'utf8'): string
  export function readdirSync(path: string): string[]
}
