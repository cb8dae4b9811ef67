// The stores depend on each other in one direction only: an import cycle between two stores makes
// one of them see the other half-initialised, depending on which module is loaded first.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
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

const srcDir = storesDir.replace(/stores\/$/, '')

/** `spec` taken from the folder `dir` (both with forward slashes), with its `.` and `..` steps resolved. */
function join(dir: string, spec: string): string {
  const parts = dir.replace(/\/$/, '').split('/')
  for (const step of spec.split('/')) {
    if (step === '..') parts.pop()
    else if (step !== '.' && step !== '') parts.push(step)
  }
  return parts.join('/')
}
const dirname = (path: string) => path.slice(0, path.lastIndexOf('/'))
const relative = (path: string) => path.slice(srcDir.length)

/** The module file that `spec`, imported from `from`, names, or null when there is none. */
function resolve(from: string, spec: string): string | null {
  const base = join(dirname(from), spec)
  for (const path of [base, `${base}.ts`, `${base}/index.ts`]) if (existsSync(path) && statSync(path).isFile()) return path
  return null
}

/** Every module under src/ with the modules it imports when it loads (imports made later by `import()` left out). */
function sourceGraph(): Map<string, string[]> {
  const files: string[] = []
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name)
      if (statSync(path).isDirectory()) walk(path)
      else if (/\.(ts|vue)$/.test(name)) files.push(path)
    }
  }
  walk(srcDir)
  const graph = new Map<string, string[]>()
  for (const file of files) {
    const text = readFileSync(file, 'utf8')
    const deps: string[] = []
    for (const m of text.matchAll(/(?:^|[;\s])(?:import|export)\b(?:[^;'"]*?\bfrom)?\s*['"](\.{1,2}\/[^'"]+)['"]/g)) {
      const target = resolve(file, m[1]!)
      if (target) deps.push(relative(target))
    }
    graph.set(relative(file), deps)
  }
  return graph
}

/** Every module under src/ with the modules it loads later by `import()`. */
function lazyGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>()
  for (const file of sourceGraph().keys()) {
    const path = srcDir + file
    const deps: string[] = []
    for (const m of readFileSync(path, 'utf8').matchAll(/\bimport\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g)) {
      const target = resolve(path, m[1]!)
      if (target) deps.push(relative(target))
    }
    if (deps.length > 0) graph.set(file, deps)
  }
  return graph
}

/** Each module loaded later that imports, as it loads, the module loading it: "loader -> loaded". */
function lazyBackEdges(lazy: Map<string, string[]>, graph: Map<string, string[]>): string[] {
  return [...lazy.entries()].flatMap(([loader, loaded]) =>
    loaded.filter((target) => graph.get(target)?.includes(loader)).map((target) => `${loader} -> ${target}`),
  )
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

/** The components and views (under components/ and views/) that import a module of `targets`. */
function importersOf(graph: Map<string, string[]>, targets: readonly string[]): string[] {
  return [...graph.entries()]
    .filter(([file, deps]) => /^(components|views)\//.test(file) && deps.some((d) => targets.includes(d)))
    .map(([file]) => file)
}

/** The modules that make native calls: the invoke wrapper, the document and engine calls, and every plugin wrapper. */
function nativeCallModules(): string[] {
  const plugins = readdirSync(join(srcDir, 'ipc/plugins')).filter((f: string) => f.endsWith('.ts'))
  return ['ipc/invoke.ts', 'ipc/documents.ts', 'ipc/engines.ts', ...plugins.map((f: string) => `ipc/plugins/${f}`)]
}

/** Modules under `dirs` that take `invoke` from ipc/core, which passes on the one of ipc/invoke. */
function coreInvokeImporters(dirs: string[]): string[] {
  const found: string[] = []
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name)
      if (statSync(path).isDirectory()) walk(path)
      else if (/\.(ts|vue)$/.test(name) && /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*['"][./]*ipc\/core['"]/.test(readFileSync(path, 'utf8')))
        found.push(relative(path))
    }
  }
  for (const dir of dirs) walk(join(srcDir, dir))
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

  it('has no cycle through the router: the views it loads reach the routes without it', () => {
    const graph = sourceGraph()
    expect(graph.get('router.ts')).toContain('views/HomeView.vue')
    expect(cycles(graph).filter((c) => c.split(' -> ').includes('router.ts'))).toEqual([])
  })

  // The test runner's module loader takes such a pair for a cycle: a second load of the module
  // made while the first still evaluates it gets its exports half made (a route's view undefined).
  it('loads no module later that imports the module loading it', () => {
    const lazy = lazyGraph()
    expect(lazy.get('app/loadProjectView.ts')).toEqual(['views/ProjectView.vue'])
    expect(lazy.get('app/agentOperations.ts')).toContain('app/agentPerform.ts')
    expect(lazyBackEdges(new Map([['a.ts', ['B.vue', 'C.vue']]]), new Map([['B.vue', ['a.ts']], ['C.vue', []]]))).toEqual(['a.ts -> B.vue'])
    expect(lazyBackEdges(lazy, sourceGraph())).toEqual([])
  })

  it('tells the components that import the native calls', () => {
    const graph = new Map([
      ['components/a/A.vue', ['ipc/errors.ts', 'stores/a.ts']],
      ['components/b/b.ts', ['ipc/invoke.ts']],
      ['stores/a.ts', ['ipc/invoke.ts']],
      ['views/V.vue', ['ipc/invoke.ts']],
    ])
    expect(importersOf(graph, ['ipc/invoke.ts'])).toEqual(['components/b/b.ts', 'views/V.vue'])
  })

  it('leaves the native calls to the stores: no component or view imports ipc/invoke or another wrapper of native calls', () => {
    const graph = sourceGraph()
    expect(graph.get('stores/binder.ts')).toContain('ipc/invoke.ts')
    const wrappers = nativeCallModules()
    expect(wrappers).toEqual(expect.arrayContaining(['ipc/invoke.ts', 'ipc/documents.ts', 'ipc/engines.ts', 'ipc/plugins/dialog.ts', 'ipc/plugins/window.ts']))
    // Every wrapper is a module the graph knows, so a moved or renamed one cannot slip past.
    for (const wrapper of wrappers) expect(graph.has(wrapper), wrapper).toBe(true)
    expect(importersOf(graph, wrappers)).toEqual([])
    expect(coreInvokeImporters(['components', 'views'])).toEqual([])
  })
})
