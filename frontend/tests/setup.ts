// Each test file runs in a context of its own inside a shared worker (the "vmThreads" pool).
// That context's `performance` is the DOM's, which lacks the user-timing marks the page sets
// while it starts; nothing in the tests reads them back, so a mark only records its time.
if (typeof performance.mark !== 'function') {
  performance.mark = ((name: string) =>
    ({ name, entryType: 'mark', startTime: performance.now(), duration: 0, detail: null }) as unknown as PerformanceMark) as typeof performance.mark
}
