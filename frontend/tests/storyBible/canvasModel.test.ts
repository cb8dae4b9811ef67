import { describe, expect, it } from 'vitest'
import {
  cascadePosition,
  droppedImageNodeId,
  edgeParts,
  extremeZ,
  newElement,
  parseCanvas,
  povColor,
  projectImageNodeId,
  relationshipEdges,
  serializeCanvas,
  stepFontSize,
  stepZ,
  stickyBorder,
  constrainSize,
  povLabel,
  resizeKindOf,
  type CanvasNode,
  type ResizeKind,
} from '../../src/components/storyBible/canvasModel'

const A = '01HZZZZZZZZZZZZZZZZZZZZZAA'
const B = '01HZZZZZZZZZZZZZZZZZZZZZBB'

describe('canvas document', () => {
  it('keeps only what each node stores on disk, and reads back what it wrote', () => {
    const text = JSON.stringify({
      header: { canvasId: 'X', name: 'Map', kind: 'mood-board' },
      nodes: [
        { id: `entry-${A}`, type: 'characterCard', position: { x: 1, y: 2 }, data: { entryId: A, title: 'shown only' }, width: 300 },
        { id: 'mood-1', type: 'moodImage', position: { x: 0, y: 0 }, data: { assetPath: 'StoryBible/assets/1.png', cover: 'x' } },
        { id: 'sticky-1', type: 'sticky', position: { x: 5, y: 5 }, data: { kind: 'element', element: 'sticky', text: 'hi', color: '#fef08a', bold: true }, zIndex: 3 },
        { id: 7, type: 'bad' },
      ],
      viewport: { x: 10, y: 20, zoom: 2 },
    })
    const doc = parseCanvas(text, 'X', 'Map')
    expect(doc.nodes).toHaveLength(3)
    const written = JSON.parse(serializeCanvas(doc))
    expect(written.header).toEqual({ canvasId: 'X', name: 'Map', kind: 'mood-board' })
    expect(written.nodes[0].data).toEqual({ entryId: A })
    expect(written.nodes[0].width).toBe(300)
    expect(written.nodes[1].data).toEqual({ assetPath: 'StoryBible/assets/1.png' })
    expect(written.nodes[2]).toEqual({
      id: 'sticky-1',
      type: 'sticky',
      position: { x: 5, y: 5 },
      data: { kind: 'element', element: 'sticky', text: 'hi', color: '#fef08a', bold: true },
      zIndex: 3,
    })
    expect(written.viewport).toEqual({ x: 10, y: 20, zoom: 2 })
    expect(serializeCanvas(doc)).toContain('\n  "header"')
  })

  it('gives a text that is not a canvas an empty relationship map', () => {
    const doc = parseCanvas('not json', 'X', 'Board')
    expect(doc.header).toEqual({ canvasId: 'X', name: 'Board', kind: 'relationship-map' })
    expect(doc.nodes).toEqual([])
    expect(doc.viewport).toEqual({ x: 0, y: 0, zoom: 1 })
  })

  it('places, sizes and names new nodes', () => {
    expect(cascadePosition({ x: 100, y: 50 }, 0)).toEqual({ x: 100, y: 50 })
    expect(cascadePosition({ x: 100, y: 50 }, 3)).toEqual({ x: 172, y: 122 })
    expect(cascadePosition({ x: 100, y: 50 }, 8)).toEqual({ x: 100, y: 50 })
    expect(newElement('line')).toMatchObject({ type: 'shape', width: 160, height: 40 })
    expect(newElement('rect')).toMatchObject({ width: 120, height: 80, data: { fill: '#e0e7ef', stroke: '#94a3b8' } })
    expect(newElement('sticky')).toMatchObject({ width: 160, height: 120, data: { color: '#fef08a' } })
    expect(projectImageNodeId('StoryBible/assets/a b.png')).toBe('mood-img-StoryBible-assets-a-b-png')
    expect(droppedImageNodeId('StoryBible/assets/01ABC.png')).toBe('mood-01ABC')
  })

  it('orders nodes in z', () => {
    const nodes: CanvasNode[] = [
      { id: 'a', type: 'shape', position: { x: 0, y: 0 }, data: {}, zIndex: 1 },
      { id: 'b', type: 'shape', position: { x: 0, y: 0 }, data: {}, zIndex: 2 },
      { id: 'c', type: 'shape', position: { x: 0, y: 0 }, data: {}, zIndex: 5 },
    ]
    expect(extremeZ(nodes)).toBe(6)
    expect(extremeZ(nodes, true)).toBe(0)
    expect(stepZ(nodes, 'a', true)).toBe(true)
    expect(nodes.map((n) => n.zIndex)).toEqual([2, 1, 5])
    expect(stepZ(nodes, 'c', true)).toBe(false)
  })

  it('steps text sizes and darkens sticky borders', () => {
    expect(stepFontSize(undefined, true)).toBe(16)
    expect(stepFontSize(14, false)).toBe(12)
    expect(stepFontSize(15, true)).toBe(16)
    expect(stepFontSize(48, true)).toBe(48)
    expect(stepFontSize(10, false)).toBe(10)
    expect(stickyBorder('#fef08a')).toBe('#e0d26c')
    expect(stickyBorder('#101010')).toBe('#000000')
    expect(stickyBorder('yellow')).toBe('#d4c300')
    expect(povColor('First Person')).toBe('#4a90e2')
    expect(povColor('')).toBe('#ccc')
  })

  it('draws an edge for each outbound relationship between two cards', () => {
    const cards = new Map([
      [A, `entry-${A}`],
      [B, `entry-${B}`],
    ])
    const rels = new Map([
      [
        A,
        [
          { toUlid: B, toTitle: 'B', relType: 'family', forwardLabel: 'sister', reverseLabel: null, outbound: true },
          { toUlid: B, toTitle: 'B', relType: 'rivalry', forwardLabel: null, reverseLabel: null, outbound: true },
          { toUlid: 'elsewhere', toTitle: '', relType: 'family', forwardLabel: null, reverseLabel: null, outbound: true },
        ],
      ],
      [B, [{ toUlid: A, toTitle: 'A', relType: 'family', forwardLabel: 'brother', reverseLabel: null, outbound: false }]],
    ])
    const edges = relationshipEdges(cards, rels)
    expect(edges.map((e) => [e.id, e.label])).toEqual([
      [`${A}--${B}--family`, 'sister'],
      [`${A}--${B}--rivalry`, 'rivalry'],
    ])
    expect(edgeParts(edges[0].id)).toEqual({ from: A, to: B, type: 'family' })
  })
})

describe('canvas resizing and scene badges', () => {
  it('keeps each node kind within its limits', () => {
    const cases: [ResizeKind, number, number, { width: number; height?: number }][] = [
      ['coverCard', 40, 10, { width: 80 }],
      ['coverCard', 900, 10, { width: 600 }],
      ['moodImage', 900, 10, { width: 800 }],
      ['moodImage', 250.4, 10, { width: 250 }],
      ['text', 20, 500, { width: 80 }],
      ['shape', 10, 10, { width: 40, height: 40 }],
      ['shape', 300, 90, { width: 300, height: 90 }],
      ['sticky', 50, 50, { width: 100, height: 80 }],
    ]
    for (const [kind, w, h, size] of cases) expect(constrainSize(kind, w, h)).toEqual(size)
    expect(resizeKindOf('characterCard', false)).toBeNull()
    expect(resizeKindOf('characterCard', true)).toBe('coverCard')
    expect(resizeKindOf('sceneCard', true)).toBeNull()
    expect(resizeKindOf('sticky', false)).toBe('sticky')
  })

  it('names the point of view by the linked entry, its label or the text', () => {
    const id = '01HZZZZZZZZZZZZZZZZZZZZZAA'
    const titles = (u: string) => (u === id ? 'Ann' : undefined)
    expect(povLabel(`<!--wl:${id}|Old name-->`, titles)).toBe('Ann')
    expect(povLabel(`<!--wl:01HZZZZZZZZZZZZZZZZZZZZZBB|Ben-->`, titles)).toBe('Ben')
    expect(povLabel(id, titles)).toBe('Ann')
    expect(povLabel('first person', titles)).toBe('first person')
    expect(povLabel(null, titles)).toBe('')
    expect(povLabel('<!--wl:broken', titles)).toBe('')
  })
})
