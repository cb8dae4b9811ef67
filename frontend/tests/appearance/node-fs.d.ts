// The Node.js calls the tests make: reading a style sheet of the page, walking the source modules.
declare module 'node:fs' {
  export function readFileSync(path: string, encoding: 'utf8'): string
  export function readdirSync(path: string): string[]
  export function existsSync(path: string): boolean
  export function statSync(path: string): { isFile(): boolean; isDirectory(): boolean }
}
