// Interface texts of the popup windows (a document, its notes or a story-bible entry in a window
// of its own) and of the mascot, English and Spanish with the same keys.
export const en = {
  popup: {
    openInNewWindow: 'Open in New Window',
    notesOf: 'Notes: {title}',
    loading: 'Opening…',
    notFound: 'This document could not be opened.',
  },
  mascot: {
    close: 'Close mascot',
    chat: 'Chat',
    dismiss: 'Dismiss',
    send: 'Send',
    placeholder: 'Ask me anything…',
    doIt: '✓ Do it',
    cancel: 'Cancel',
    openProjectFirst: 'Open a project first.',
    somethingWrong: 'Something went wrong.',
    ambientSoundsUnavailable: "Ambient Sounds isn't ready yet, or no mix is currently active.",
  },
}

export const es: typeof en = {
  popup: {
    openInNewWindow: 'Abrir en una ventana nueva',
    notesOf: 'Notas: {title}',
    loading: 'Abriendo…',
    notFound: 'No se pudo abrir este documento.',
  },
  mascot: {
    close: 'Cerrar mascota',
    chat: 'Charlar',
    dismiss: 'Descartar',
    send: 'Enviar',
    placeholder: 'Pregúntame lo que quieras…',
    doIt: '✓ Hazlo',
    cancel: 'Cancelar',
    openProjectFirst: 'Abre primero un proyecto.',
    somethingWrong: 'Algo salió mal.',
    ambientSoundsUnavailable: 'Los sonidos ambientales aún no están listos o no hay ninguna mezcla activa.',
  },
}
