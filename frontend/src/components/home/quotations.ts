// Words about writing shown under the title of the home page, one list per interface
// language. Every quotation is by an author whose work is in the public domain.
import type { AppLocale } from '../../i18n'

export interface Quotation {
  text: string
  author: string
}

const en: Quotation[] = [
  {
    text: 'The difference between the almost right word and the right word is really a large matter — it’s the difference between the lightning-bug and the lightning.',
    author: 'Mark Twain',
  },
  { text: 'I am not at all in a humour for writing; I must write on till I am.', author: 'Jane Austen' },
  {
    text: 'True ease in writing comes from art, not chance, as those move easiest who have learned to dance.',
    author: 'Alexander Pope',
  },
  { text: 'How vain it is to sit down to write when you have not stood up to live.', author: 'Henry David Thoreau' },
  { text: 'A man will turn over half a library to make one book.', author: 'Samuel Johnson' },
  { text: 'Great is the art of beginning, but greater is the art of ending.', author: 'Henry Wadsworth Longfellow' },
  { text: 'Either write things worth reading, or do things worth the writing.', author: 'Benjamin Franklin' },
  { text: 'Words are, of course, the most powerful drug used by mankind.', author: 'Rudyard Kipling' },
  { text: 'There is no Frigate like a Book to take us Lands away.', author: 'Emily Dickinson' },
  { text: 'Beneath the rule of men entirely great, the pen is mightier than the sword.', author: 'Edward Bulwer-Lytton' },
]

const es: Quotation[] = [
  { text: 'La pluma es lengua del alma.', author: 'Miguel de Cervantes' },
  { text: 'No hay libro tan malo que no tenga algo bueno.', author: 'Miguel de Cervantes' },
  { text: 'Podrá no haber poetas; pero siempre habrá poesía.', author: 'Gustavo Adolfo Bécquer' },
  { text: 'Lo bueno, si breve, dos veces bueno.', author: 'Baltasar Gracián' },
  {
    text: 'Vivo en conversación con los difuntos, y escucho con mis ojos a los muertos.',
    author: 'Francisco de Quevedo',
  },
  {
    text: 'Un soneto me manda hacer Violante, que en mi vida me he visto en tanto aprieto.',
    author: 'Lope de Vega',
  },
  { text: 'Yo no estudio para saber más, sino para ignorar menos.', author: 'Sor Juana Inés de la Cruz' },
  { text: 'Yo persigo una forma que no encuentra mi estilo.', author: 'Rubén Darío' },
  {
    text: 'Despacito y buena letra: el hacer las cosas bien importa más que el hacerlas.',
    author: 'Antonio Machado',
  },
  {
    text: 'Y antes de morirme quiero echar mis versos del alma.',
    author: 'José Martí',
  },
]

const byLocale: Partial<Record<string, Quotation[]>> = { en, es }

/** The quotations for an interface language; the English ones when it has none. */
export function quotationsFor(locale: AppLocale | string): Quotation[] {
  return byLocale[locale] ?? en
}

/** One quotation for `locale`, chosen by `random` (a number in [0, 1)). */
export function pickQuotation(locale: AppLocale | string, random: number = Math.random()): Quotation {
  const list = quotationsFor(locale)
  const i = Math.min(list.length - 1, Math.max(0, Math.floor(random * list.length)))
  return list[i]
}
