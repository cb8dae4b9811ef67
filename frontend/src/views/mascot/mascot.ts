// The mascot's behaviour apart from its window: which writing events earn a remark and how
// often, the remarks themselves, telling a click from a drag, and what an assistant action does.

export type Frequency = 'off' | 'occasional' | 'chatty'
export type Sprite = 'idle' | 'thinking' | 'talking'
export type BubbleMode = 'comment' | 'chat' | 'action-result' | 'action-confirm' | 'action-error'

/** Each kind's lines as pairs of English and Spanish, in that order. */
export const REMARKS: Record<string, [string, string][]> = {
  idle: [
    ['Still there? Sometimes the hardest part is just getting started.', '¿Todavía por ahí? A veces lo más difícil es simplemente empezar.'],
    ['A blank page has infinite possibilities.', 'Una página en blanco tiene infinitas posibilidades.'],
    ['Even a few words counts as progress.', 'Incluso unas pocas palabras son un avance.'],
  ],
  streak: [
    ["Look at you go! You're on a roll.", '¡Mírate! Estás en racha.'],
    ["Words are flowing. Don't stop now!", 'Las palabras fluyen. ¡No pares ahora!'],
    ["That's some serious momentum.", 'Eso sí que es buen ritmo.'],
  ],
  target_hit: [
    ['You hit your word count target! Well done.', '¡Has alcanzado tu objetivo de palabras! Bien hecho.'],
    ['Target reached! Take a breath and celebrate.', '¡Objetivo cumplido! Respira y celébralo.'],
    ['Word count goal achieved. You earned a break.', 'Meta de palabras lograda. Te has ganado un descanso.'],
  ],
  doc_opened: [
    ["Ready when you are. Let's write something great.", 'Cuando quieras. Escribamos algo genial.'],
    ['A new document, a new adventure.', 'Un documento nuevo, una aventura nueva.'],
    ['What story will you tell today?', '¿Qué historia contarás hoy?'],
  ],
  repetitions_high: [
    ['I noticed a few words appearing often. A thesaurus might help.', 'He notado algunas palabras que se repiten mucho. Un diccionario de sinónimos podría ayudar.'],
    ['Variety is the spice of prose — consider mixing in some synonyms.', 'La variedad es la sal de la prosa: prueba a añadir algunos sinónimos.'],
    ['Some words are working overtime in this text.', 'Algunas palabras están haciendo horas extra en este texto.'],
  ],
  grammar_issues: [
    ['I spotted some grammar questions you might want to review.', 'He visto algunas dudas gramaticales que quizá quieras revisar.'],
    ['A quick grammar check could polish this up nicely.', 'Un repaso gramatical rápido podría pulir esto muy bien.'],
    ['Nothing major — just a few things worth a second look.', 'Nada grave: solo algunas cosas que merecen un segundo vistazo.'],
  ],
  monotony: [
    ['The sentence rhythm feels a bit uniform. Mix it up?', 'El ritmo de las frases parece algo uniforme. ¿Lo variamos?'],
    ['Short and long sentences together keep readers engaged.', 'Combinar frases cortas y largas mantiene el interés del lector.'],
    ['A change of pace in sentence length can really energise a paragraph.', 'Un cambio de ritmo en la longitud de las frases puede dar vida a un párrafo.'],
  ],
  project_opened: [
    ['Welcome back! Where were we?', '¡Bienvenido de nuevo! ¿Dónde nos habíamos quedado?'],
    ['Ready to pick up where you left off.', 'Listo para seguir donde lo dejaste.'],
    ["Good to see you again. Let's make today count.", 'Me alegro de volver a verte. Que hoy cuente.'],
  ],
  snapshot_saved: [
    ['Snapshot saved. Your work is safe.', 'Instantánea guardada. Tu trabajo está a salvo.'],
    ['Progress preserved. Keep going!', 'Progreso guardado. ¡Sigue así!'],
    ['Good habit — saving snapshots regularly.', 'Buena costumbre: guardar instantáneas con regularidad.'],
  ],
  long_session: [
    ["You've been at it a while. A short break can boost creativity.", 'Llevas un buen rato. Un descanso corto puede estimular la creatividad.'],
    ['Writers need rest too. Maybe stretch a little?', 'Los escritores también necesitan descansar. ¿Estiramos un poco?'],
    ['Your eyes will thank you for a quick break.', 'Tus ojos te agradecerán un pequeño descanso.'],
  ],
  tip: [
    ['Tip: the best time to edit is after a good night\'s sleep.', 'Consejo: el mejor momento para corregir es después de una buena noche de sueño.'],
    ['Tip: reading your work aloud reveals rhythm problems instantly.', 'Consejo: leer tu texto en voz alta revela al instante los problemas de ritmo.'],
    ['Tip: write first, edit second — never both at once.', 'Consejo: primero escribe, después corrige; nunca las dos cosas a la vez.'],
    ['Tip: character motivations drive plot better than coincidence.', 'Consejo: las motivaciones de los personajes mueven la trama mejor que las casualidades.'],
    ['Tip: a scene should change something — even slightly — or it should be cut.', 'Consejo: una escena debe cambiar algo, aunque sea poco, o debería eliminarse.'],
    ['Tip: the middle of a story is where most drafts stall. Push through.', 'Consejo: la mitad de la historia es donde se atascan la mayoría de los borradores. Sigue adelante.'],
    ['Tip: show the reader what the character wants and fears, and tension writes itself.', 'Consejo: muestra al lector lo que el personaje desea y teme, y la tensión surgirá sola.'],
  ],
  generic: [
    ['Need help? Just click me to chat.', '¿Necesitas ayuda? Haz clic en mí para charlar.'],
    ["I'm here if you need anything.", 'Aquí estoy si necesitas algo.'],
    ['Happy writing!', '¡Feliz escritura!'],
  ],
}

/** The quiet time after a remark before the next one, by frequency. */
export const QUIET_MS: Record<Exclude<Frequency, 'off'>, number> = { occasional: 480_000, chatty: 120_000 }
/** The kinds an occasional mascot remarks on. */
const OCCASIONAL_KINDS = new Set(['target_hit', 'repetitions_high', 'grammar_issues', 'monotony', 'project_opened', 'snapshot_saved'])
/** How long a remark stays unless the writer acts. */
export const REMARK_SHOWN_MS = 8000
export const DRAG_THRESHOLD_PX = 5
export const CLICK_MS = 400

/** The frequency a stored value names; other values are ignored (null). */
export function parseFrequency(value: unknown): Frequency | null {
  return value === 'off' || value === 'occasional' || value === 'chatty' ? value : null
}

/** Whether a trigger of `kind` may show a remark at `now`, the last one having been at `last`. */
export function remarkAllowed(frequency: Frequency, kind: string, now: number, last: number | null): boolean {
  if (frequency === 'off') return false
  if (last !== null && now - last < QUIET_MS[frequency]) return false
  return frequency === 'chatty' || OCCASIONAL_KINDS.has(kind)
}

/** A line of the kind (or of `generic` when it has none) in the language; `random` in [0, 1). */
export function pickRemark(kind: string, lang: string, random: number): string {
  const lines = REMARKS[kind]?.length ? REMARKS[kind] : REMARKS.generic
  // Every line of the kind, in both languages, is drawn from; the language picks its half.
  const index = Math.min(lines.length - 1, Math.floor(random * lines.length))
  const pair = lines[index]!
  return lang === 'es' ? pair[1] : pair[0]
}

/** Follows one press on the sprite: a drag once it moves more than 5 px, else a click if short. */
export class PressTracker {
  private start: { x: number; y: number; t: number } | null = null
  private dragged = false

  press(x: number, y: number, t: number): void {
    this.start = { x, y, t }
    this.dragged = false
  }

  /** True exactly once per press: when the move should start the window's drag. */
  move(x: number, y: number): boolean {
    if (!this.start || this.dragged) return false
    if (Math.abs(x - this.start.x) > DRAG_THRESHOLD_PX || Math.abs(y - this.start.y) > DRAG_THRESHOLD_PX) {
      this.dragged = true
      return true
    }
    return false
  }

  /** True when the release ends a click: no drag, within 400 ms of the press. */
  release(t: number): boolean {
    const start = this.start
    this.start = null
    return start !== null && !this.dragged && t - start.t <= CLICK_MS
  }
}

/** The main window's target of an interface action, or null for the actions run natively. */
export const NAVIGATE: Record<string, string> = {
  open_compile_panel: 'compile',
  open_statistics_panel: 'statistics',
  ambient_sounds_play: 'ambientSoundsPlay',
  ambient_sounds_stop: 'ambientSoundsStop',
  open_ambient_mixer: 'ambientMixer',
  toggle_distraction_free: 'distractionFree',
  open_settings: 'settings',
}

export interface AssistantAction {
  name: string
  args?: Record<string, unknown>
  summary?: string
  write?: boolean
}

export type ActionStep =
  | { kind: 'navigate'; navigate: string; args: Record<string, unknown> }
  | { kind: 'confirm' }
  | { kind: 'run' }

/** What the mascot does with an action the assistant proposed. */
export function routeAction(action: AssistantAction): ActionStep {
  const navigate = NAVIGATE[action.name]
  if (navigate) return { kind: 'navigate', navigate, args: action.args ?? {} }
  return action.write ? { kind: 'confirm' } : { kind: 'run' }
}

// The English labels the assistant gives its actions (a model's choice of an action is always
// labelled in English, as is the compile question's summary), by the action they name.
const ENGLISH_LABELS: Record<string, string> = {
  'Count words in the project': 'word_count',
  'Save a snapshot of the current document': 'create_snapshot',
  'Open the compile panel': 'open_compile_panel',
  'Open the statistics panel': 'open_statistics_panel',
  'Play the current ambient-sounds mix': 'ambient_sounds_play',
  'Stop the current ambient-sounds mix': 'ambient_sounds_stop',
  'Open the ambient-sounds mixer': 'open_ambient_mixer',
  'Toggle distraction-free mode': 'toggle_distraction_free',
  'Open Settings': 'open_settings',
}

/**
 * An assistant's text as the interface shows it: an action label that came in English is given
 * in the interface's language; any other text (an answer, a label already in the writer's
 * language) is shown as it came.
 */
export function shownAssistantText(text: string, t: (key: string, values?: Record<string, unknown>) => string): string {
  const name = Object.prototype.hasOwnProperty.call(ENGLISH_LABELS, text) ? ENGLISH_LABELS[text] : undefined
  if (name) return t(`mascot.action.${name}`)
  const compile = /^Open compile panel \((.*)\)$/s.exec(text)
  if (compile) return t('mascot.action.compileWithFormat', { format: compile[1] })
  return text
}

export interface ActionAnswer {
  kind?: unknown
  summary?: unknown
  message?: unknown
}

export type ActionOutcome = { mode: 'action-result' | 'action-error' | 'action-confirm'; text: string }

/** How the answer of `mascot_execute_action` is shown. `t` translates the fixed texts. */
export function actionOutcome(answer: ActionAnswer, action: AssistantAction, t: (key: string) => string): ActionOutcome {
  if (answer.kind === 'ok')
    return { mode: 'action-result', text: typeof answer.summary === 'string' ? answer.summary : (action.summary ?? '') }
  if (answer.kind === 'no_project') return { mode: 'action-error', text: t('mascot.openProjectFirst') }
  if (answer.kind === 'needs_confirmation') return { mode: 'action-confirm', text: action.summary ?? '' }
  return {
    mode: 'action-error',
    text: typeof answer.message === 'string' && answer.message !== '' ? answer.message : t('mascot.somethingWrong'),
  }
}
