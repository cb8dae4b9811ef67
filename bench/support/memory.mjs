// Memory of the application's processes, for the window benchmarks.
import { readdirSync, readFileSync } from 'node:fs'

/** PSS in KiB of the process `pid` alone. */
export function processPss(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))
    return m ? Number(m[1]) : 0
  } catch {
    // The process ended between the listing and the read: it holds no memory any more.
    return 0
  }
}

/** PSS in KiB of `pid` and every process below it. */
export function treePss(pid) {
  const children = new Map()
  for (const d of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(d))
    } catch {
      // A process that ended while /proc was listed has no children to count.
    }
  }
  let total = 0
  const stack = [pid]
  while (stack.length) {
    const p = stack.pop()
    total += processPss(p)
    stack.push(...(children.get(p) ?? []))
  }
  return total
}

/** The process id of the running `binary` (0 when there is none). */
export function applicationPid(binary) {
  for (const d of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      if (readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0')[0] === binary) return Number(d)
    } catch {
      // A process that ended while /proc was listed is not the application.
    }
  }
  return 0
}
