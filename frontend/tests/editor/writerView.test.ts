// Stored text drawn the way the editor shows it, alone (the compile preview) and as a
// word-by-word comparison (snapshots).
import { describe, expect, it } from 'vitest'
import { writerViewDiffHtml, writerViewHtml, type ViewOp } from '../../src/editor/writerView'

const ULID = '01J9ZQ4V7C2D8K3M5N6P7R8S9T'

describe('text as the writer sees it', () => {
  it.each([
    ['a heading and bold', '## Arrival\n\nShe would **never** go.', '<h2 class="wv-heading">Arrival</h2><div class="wv-p">She would <strong>never</strong> go.</div>'],
    ['italic both ways, underscores inside words', 'An *odd* and _quiet_ snake_case day', '<div class="wv-p">An <em>odd</em> and <em>quiet</em> snake_case day</div>'],
    ['bold italic and struck', '***both*** ~~gone~~', '<div class="wv-p"><strong><em>both</em></strong> <s>gone</s></div>'],
    ['comment markers hidden', 'He <!--c:01ABC-->climbed the stairs<!--/c:01ABC--> home.', '<div class="wv-p">He climbed the stairs home.</div>'],
    ['a wiki link as its title', `Met <!--wl:${ULID}|Mara *Voss*--> today`, '<div class="wv-p">Met <span class="wv-link">Mara *Voss*</span> today</div>'],
    ['alignment lines hidden, a scene break drawn', '<!--align:center-->\nThe End\n\n---\n\nAfter', '<div class="wv-p">The End</div><div class="wv-break">* * *</div><div class="wv-p">After</div>'],
    ['a note mark and its note', 'Said so.[^1]\n\n[^1]: A note.', '<div class="wv-p">Said so.<sup class="wv-note">1</sup></div><div class="wv-note"><sup class="wv-note">1</sup>\u2009A note.</div>'],
    ['escapes and code', 'Not \\*bold\\* but `**code**`', '<div class="wv-p">Not *bold* but <code>**code**</code></div>'],
    ['links and pictures keep their text', 'See [the map](my_map.md) and ![a fox](f.png)', '<div class="wv-p">See <span class="wv-link">the map</span> and <span class="wv-picture">a fox</span></div>'],
    ['quotes and list items', '> Quoted words\n\n- bread\n2. milk', '<div class="wv-quote" data-level="1">Quoted words</div><div class="wv-item">• bread</div><div class="wv-item">2. milk</div>'],
    ['a fenced block', '```\nkeep <b> as **is**\n```', '<div class="wv-code"><code>keep &lt;b&gt; as **is**</code></div>'],
    ['a fence never closed is text', '~~~\nstill prose', '<div class="wv-p">~~~</div><div class="wv-p">still prose</div>'],
    ['markup is escaped', 'a <script>x</script> & "b"', '<div class="wv-p">a &lt;script&gt;x&lt;/script&gt; &amp; &quot;b&quot;</div>'],
    ['unpaired marks stay', 'a * b and 2*3 and **open', '<div class="wv-p">a * b and 2*3 and **open</div>'],
  ])('%s', (_name, text, html) => {
    expect(writerViewHtml(text)).toBe(html)
  })
})

describe('a comparison as the writer sees it', () => {
  const ops = (...list: [ViewOp['op'], string][]): ViewOp[] => list.map(([op, text]) => ({ op, text }))

  it('marks the changed words, each styled as in its own text, and hides every marker', () => {
    const html = writerViewDiffHtml(
      ops(
        ['equal', '## '],
        ['delete', 'Arrival\n'],
        ['insert', 'Departure\n'],
        ['equal', '\n'],
        ['equal', 'She '],
        ['delete', '**never** '],
        ['insert', '<!--c:01ABC-->*always*<!--/c:01ABC--> '],
        ['equal', 'went.'],
      ),
    )
    expect(html).toBe(
      '<h2 class="wv-heading"><del>Arrival</del></h2><h2 class="wv-heading"><ins>Departure</ins></h2>' +
        '<div class="wv-p">She <del><strong>never</strong></del><del> </del><ins><em>always</em></ins><ins> </ins>went.</div>',
    )
    expect(html).not.toMatch(/##|\*\*|&lt;!--/)
  })

  it('pairs marks within each text even where a pair is split by a change', () => {
    // "**bold words**" became "**bold text**": the pair is whole in either text.
    const html = writerViewDiffHtml(ops(['equal', '**bold '], ['delete', 'words**'], ['insert', 'text**']))
    expect(html).toBe('<div class="wv-p"><strong>bold </strong><del><strong>words</strong></del><ins><strong>text</strong></ins></div>')
  })

  it('gives the same markup as the plain view when nothing changed', () => {
    const text = '# One\n\nA *b* c.'
    expect(writerViewDiffHtml(ops(['equal', '# '], ['equal', 'One\n'], ['equal', '\n'], ['equal', 'A '], ['equal', '*b* '], ['equal', 'c.']))).toBe(
      writerViewHtml(text),
    )
  })
})
