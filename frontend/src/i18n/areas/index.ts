// The catalogues are put together from one base table and the tables of each interface
// area. An area may add keys under a namespace that another table also uses; a key
// itself is defined in one place only.
import * as agents from './agents'
import * as assistant from './assistant'
import * as analysis from './analysis'
import * as appearance from './appearance'
import * as audio from './audio'
import * as boards from './boards'
import * as closing from './closing'
import * as cloud from './cloud'
import * as compile from './compile'
import * as editor from './editor'
import * as guide from './guide'
import * as home from './home'
import * as importing from './importing'
import * as inspector from './inspector'
import * as onboarding from './onboarding'
import * as popups from './popups'
import * as project from './project'
import * as search from './search'
import * as settings from './settings'
import * as spelling from './spelling'
import * as storyBible from './storyBible'
import * as windowArea from './window'

type Table = { [key: string]: string | Table }

type Merged<A, B> = {
  [K in keyof A | keyof B]: K extends keyof A
    ? K extends keyof B
      ? A[K] extends string
        ? A[K]
        : B[K] extends string
          ? B[K]
          : Merged<A[K], B[K]>
      : A[K]
    : K extends keyof B
      ? B[K]
      : never
}

/** Merges `b` into a copy of `a`, namespace by namespace. A key defined twice is a mistake. */
export function mergeTables<A extends object, B extends object>(a: A, b: B): Merged<A, B> {
  const out: Table = { ...(a as Table) }
  for (const [key, value] of Object.entries(b as Table)) {
    const have = out[key]
    if (have === undefined) out[key] = value
    else if (typeof have === 'object' && typeof value === 'object') out[key] = mergeTables(have, value) as Table
    else throw new Error(`interface text ${key} is defined twice`)
  }
  return out as Merged<A, B>
}

const m = mergeTables

export const areaEn = m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(appearance.en, boards.en), editor.en), home.en), project.en), settings.en), windowArea.en), spelling.en), compile.en), storyBible.en), cloud.en), importing.en), inspector.en), closing.en), search.en), analysis.en), popups.en), agents.en), assistant.en), audio.en), onboarding.en), guide.en)
export const areaEs = m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(m(appearance.es, boards.es), editor.es), home.es), project.es), settings.es), windowArea.es), spelling.es), compile.es), storyBible.es), cloud.es), importing.es), inspector.es), closing.es), search.es), analysis.es), popups.es), agents.es), assistant.es), audio.es), onboarding.es), guide.es)
