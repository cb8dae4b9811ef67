// Checks that the built page can run under the application's content-security policy:
// no inline scripts in the page and no code generated at run time in the bundle. Also checks
// that the page's start-up script carries no editor engine, which the home view does without.
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'

const dist = new URL('../dist/', import.meta.url).pathname
const problems = []

const html = readFileSync(join(dist, 'index.html'), 'utf8')
for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
  if (!/\bsrc=/.test(match[1]) || match[2].trim() !== '') problems.push('index.html: inline script')
}
if (/\son[a-z]+\s*=/i.test(html)) problems.push('index.html: inline event handler attribute')

const forbidden = [
  [/\bnew\s+Function\s*\(/, 'new Function'],
  [/(^|[^.\w$])eval\s*\(/, 'eval('],
  [/\bsetTimeout\s*\(\s*["'`]/, 'setTimeout with a string'],
]
const assets = join(dist, 'assets')
for (const name of readdirSync(assets)) {
  if (!name.endsWith('.js')) continue
  const code = readFileSync(join(assets, name), 'utf8')
  for (const [pattern, label] of forbidden) {
    if (pattern.test(code)) problems.push(`${name}: ${label}`)
  }
}

if (problems.length > 0) {
  console.error('The built page would need a relaxed content-security policy:')
  for (const p of problems) console.error(`  ${p}`)
  process.exit(1)
}

// The editor engine's own class names stand for its code (its view module sets them).
const entry = html.match(/<script\b[^>]*\bsrc="\/([^"]+)"/)?.[1]
if (!entry) {
  console.error('index.html: no start-up script')
  process.exit(1)
}
if (readFileSync(join(dist, entry), 'utf8').includes('ProseMirror-hideselection')) {
  console.error(`The start-up script ${entry} carries the editor engine: something the window loads at start imports it`)
  process.exit(1)
}
