// The interface's message catalogue, read from the front-end's sources, and a check of visible
// texts against it: a text that is an English message and no Spanish one is English left in the
// Spanish interface.
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'frontend')

/** The English and the Spanish tables, flattened to `{ key: message }`. */
export async function loadCatalogues() {
  const esbuild = createRequire(join(frontend, 'package.json'))('esbuild')
  const table = async (locale) => {
    const built = await esbuild.build({
      entryPoints: [join(frontend, 'src', 'i18n', `${locale}.ts`)],
      bundle: true,
      format: 'esm',
      platform: 'neutral',
      write: false,
      logLevel: 'silent',
    })
    const source = built.outputFiles[0].text
    const module = await import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`)
    return flatten(module.default)
  }
  return { en: await table('en'), es: await table('es') }
}

function flatten(tree, prefix = '', out = {}) {
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === 'string') out[prefix + key] = value
    else flatten(value, `${prefix}${key}.`, out)
  }
  return out
}

const normal = (text) => text.replace(/\s+/g, ' ').trim()
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
// The letters of a message outside its placeholders.
const letters = (text) => text.replace(/\{[^}]*\}/g, '').replace(/[^\p{L}]/gu, '').length

/** The alternatives of a message (a plural message holds two). */
const forms = (message) => message.split(' | ').map(normal).filter((m) => m !== '')

/**
 * A checker of visible texts: `check(text)` answers the English message the text shows (or holds,
 * for messages of several words), or null when the text is Spanish, the same in both languages,
 * or not the interface's own. `same` lists texts that read the same in both languages although
 * the two tables word them apart.
 */
export function englishChecker({ en, es }, same = []) {
  const spanish = new Set(Object.values(es).flatMap(forms))
  for (const s of same) spanish.add(s)
  const spanishPatterns = [...spanish].filter((m) => m.includes('{')).map(pattern)
  const exact = new Map()
  const phrases = []
  const patterns = []
  for (const message of Object.values(en).flatMap(forms)) {
    if (spanish.has(message)) continue
    if (message.includes('{')) {
      if (letters(message) >= 4) patterns.push({ message, re: pattern(message) })
      continue
    }
    if (letters(message) < 2) continue
    exact.set(message, message)
    if (/\s/.test(message) && letters(message) >= 8) phrases.push(message)
  }
  const isSpanish = (text) => spanish.has(text) || spanishPatterns.some((re) => re.test(text))
  return (raw) => {
    const text = normal(raw)
    if (text === '' || isSpanish(text)) return null
    if (exact.has(text)) return text
    for (const { message, re } of patterns) if (re.test(text)) return message
    for (const phrase of phrases) if (wordsIn(text, phrase)) return phrase
    return null
  }
}

function pattern(message) {
  const parts = message.split(/\{[^}]*\}/)
  return new RegExp(`^${parts.map(escape).join('.+?')}$`, 's')
}

// Whether `phrase` stands in `text` as whole words.
function wordsIn(text, phrase) {
  const at = text.indexOf(phrase)
  if (at < 0) return false
  const before = at === 0 ? '' : text[at - 1]
  const after = text[at + phrase.length] ?? ''
  return !/[\p{L}\p{N}]/u.test(before) && !/[\p{L}\p{N}]/u.test(after)
}

/**
 * Page code that answers the texts a writer sees in the window: the visible text nodes, the
 * placeholders and tooltips of visible elements and the choices of visible lists, each with a
 * short path of where it is. The writer's own text (editors, fields' values) is left out.
 */
export const VISIBLE_TEXTS = `
  const out = [];
  const visible = (el) => {
    if (!el || !(el instanceof Element) || el.closest('[aria-hidden="true"]')) return false;
    if (el.getClientRects().length === 0) return false;
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden' && Number(style.opacity) > 0;
  };
  // The writer's own text: the editors' content and what the fields hold.
  const writers = (el) => !!el.closest('[contenteditable="true"], .ProseMirror');
  const shown = (el) => visible(el) && !writers(el) && !el.closest('textarea');
  const where = (el) => {
    const bits = [];
    for (let at = el; at && at !== document.body && bits.length < 4; at = at.parentElement) {
      const id = at.getAttribute('data-testid') || (typeof at.className === 'string' && at.className.split(' ')[0]) || at.tagName.toLowerCase();
      bits.unshift(id);
    }
    return bits.join(' > ');
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.nodeValue.replace(/\\s+/g, ' ').trim();
    if (!text || !shown(node.parentElement)) continue;
    if (node.parentElement.closest('script, style, option')) continue;
    // A text split over inline elements is read whole as well.
    out.push({ text, at: where(node.parentElement) });
    const whole = node.parentElement.innerText?.replace(/\\s+/g, ' ').trim();
    if (whole && whole !== text && whole.length < 200) out.push({ text: whole, at: where(node.parentElement) });
  }
  for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
    if (!visible(el) || writers(el)) continue;
    for (const name of ['placeholder', 'title', 'aria-label']) {
      const value = el.getAttribute(name);
      if (value) out.push({ text: value, at: where(el) + ' @' + name });
    }
  }
  for (const select of document.querySelectorAll('select')) {
    if (!shown(select)) continue;
    for (const option of select.options) out.push({ text: option.textContent, at: where(select) + ' option' });
  }
  return out;
`
