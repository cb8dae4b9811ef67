// The stores depend on each other in one direction only: an import cycle between two stores makes
// one of them see the other half-initialised, depending on which module is loaded first.
import { readdirSync, readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'

const storesDir = decodeURIComponent(new URL(import.meta.url).pathname).replace(/tests\/storeImports\.test\.ts$/, 'src/stores/')

/** Each store module with the other store modules it imports (types included). */
function storeGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>()
  for (const file of readdirSync(storesDir).filter((f: string) => f.endsWith('.ts'))) {
    const text = readFileSync(storesDir + file, 'utf8')
    const deps: string[] = []
    for (const m of text.matchAll(/(?:import|export)\b[^;'"]*?\bfrom\s+['"]\.\/([\w.-]+)['"]/g)) deps.push(`${m[1]}.ts`)
    graph.set(file, deps)
  }
  return graph
}

/** Every cycle reachable in the graph, each as the path that closes it. */
function cycles(graph: Map<string, string[]>): string[] {
  const found: string[] = []
  const done = new Set<string>()
  const path: string[] = []
  const visit = (node: string) => {
    if (path.includes(node)) {
      found.push([...path.slice(path.indexOf(node)), node].join(' -> '))
      return
    }
    if (done.has(node)) return
    path.push(node)
    for (const next of graph.get(node) ?? []) visit(next)
    path.pop()
    done.add(node)
  }
  for (const node of graph.keys()) visit(node)
  return found
}

describe('store imports', () => {
  it('finds a cycle when there is one', () => {
    const graph = new Map([
      ['a.ts', ['b.ts']],
      ['b.ts', ['c.ts']],
      ['c.ts', ['a.ts']],
      ['d.ts', ['a.ts']],
    ])
    expect(cycles(graph)).toEqual(['a.ts -> b.ts -> c.ts -> a.ts'])
  })

  it('has no cycle between the stores', () => {
    const graph = storeGraph()
    expect(graph.get('tree.ts')).toContain('nodeClipboard.ts')
    expect(cycles(graph)).toEqual([])
  })
})
