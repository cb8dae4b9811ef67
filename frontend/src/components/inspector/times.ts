// Times as the native side writes them (UTC, often without a zone: "2031-05-04T09:30:00") shown
// in the writer's own time and language.

/** The moment a stored time stands for; a time without a zone is UTC. Null when it is no time. */
export function storedTime(text: string): Date | null {
  const zoned = /(?:Z|[+-]\d\d:?\d\d)$/i.test(text) ? text : `${text}Z`
  const date = new Date(zoned)
  return Number.isNaN(date.getTime()) ? null : date
}

/** A stored time as date and time for `locale`; a text that is no time is shown as it is. */
export function formatStoredTime(text: string, locale: string, timeZone?: string): string {
  const date = storedTime(text)
  if (!date) return text
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short', timeZone }).format(date)
}
