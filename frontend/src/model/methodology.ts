// The records of the methodology wizard and the small text rule of its screens.

export interface MethodologySummary {
  id: string
  family: string
  label: string
  summary: string
}

export interface MethodologyScreen {
  heading: string
  bodyMd: string
  isScaffoldPreview: boolean
}

export interface ScaffoldPreviewRow {
  kind: 'folder' | 'overview' | 'entry'
  label: string
  depth: number
  detail: string
}

export interface MethodologyDetail extends MethodologySummary {
  screens: MethodologyScreen[]
  scaffoldPreview: ScaffoldPreviewRow[]
}

/** The families in the order the wizard lists them. */
export const FAMILY_ORDER = ['plot', 'character', 'scene', 'theme', 'worldbuilding']

/** A line split into runs, "**" pairs marking bold ones (an unpaired "**" stays as text). */
export function boldRuns(line: string): { text: string; bold: boolean }[] {
  const parts = line.split('**')
  if (parts.length % 2 === 0) {
    // An odd number of markers: the last one has no partner and is shown as it is.
    const tail = parts.splice(parts.length - 2, 2).join('**')
    parts.push(tail)
  }
  return parts.map((text, i) => ({ text, bold: i % 2 === 1 })).filter((r) => r.text !== '')
}
