// The one Node.js call the appearance tests make, to read a style sheet of the page.
declare module 'node:fs' {
  export function readFileSync(path: string, encoding: 'utf8'): string
}
