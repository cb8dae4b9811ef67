// The editor engine's run on the home view: it finishes on a real editor, gives the page back
// between its steps, and leaves nothing behind in the document, even when a step fails.
import { describe, expect, it } from 'vitest'
import { warmEditorEngine } from '../../src/editor/warmUp'

function pageSnapshot() {
  return { head: document.head.innerHTML, body: document.body.innerHTML }
}

describe('the editor engine run while the writer chooses a project', () => {
  it('runs to its end in steps of their own and leaves the document as it was', async () => {
    document.body.innerHTML = '<div id="app"><p>Harbour</p></div>'
    const before = pageSnapshot()
    let steps = 0
    await warmEditorEngine(async () => {
      steps += 1
      // Between the steps the page is the writer's, as it was.
      expect(pageSnapshot()).toEqual(before)
    })
    expect(steps).toBe(2)
    expect(pageSnapshot()).toEqual(before)
  })

  it('takes its editor down when a step fails, and passes the failure on', async () => {
    document.body.innerHTML = '<div id="app"></div>'
    const before = pageSnapshot()
    await expect(
      warmEditorEngine(() => Promise.reject(new Error('the page went away'))),
    ).rejects.toThrow('the page went away')
    expect(pageSnapshot()).toEqual(before)
  })
})
