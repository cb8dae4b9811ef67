// Interface texts of the popup windows (a document, its notes or a story-bible entry in a window
// of its own) and of the mascot, English and Spanish with the same keys.
export const en = {
  popup: {
    openInNewWindow: 'Open in New Window',
    openNotesWindow: 'Open Notes in a Window',
    notesOf: 'Notes: {title}',
    loading: 'Opening…',
    notFound: 'This document could not be opened.',
  },
  mascot: {
    action: {
      word_count: 'Count words in the project',
      create_snapshot: 'Save a snapshot of the current document',
      open_compile_panel: 'Open the compile panel',
      compileWithFormat: 'Open the compile panel ({format})',
      open_statistics_panel: 'Open the statistics panel',
      ambient_sounds_play: 'Play the current ambient-sounds mix',
      ambient_sounds_stop: 'Stop the current ambient-sounds mix',
      open_ambient_mixer: 'Open the ambient-sounds mixer',
      toggle_distraction_free: 'Toggle distraction-free mode',
      open_settings: 'Open Settings',
    },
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
    openNotesWindow: 'Abrir las notas en una ventana',
    notesOf: 'Notas: {title}',
    loading: 'Abriendo…',
    notFound: 'No se pudo abrir este documento.',
  },
  mascot: {
    action: {
      word_count: 'Contar palabras del proyecto',
      create_snapshot: 'Guardar una instantánea del documento actual',
      open_compile_panel: 'Abrir el panel de compilación',
      compileWithFormat: 'Abrir el panel de compilación ({format})',
      open_statistics_panel: 'Abrir el panel de estadísticas',
      ambient_sounds_play: 'Reproducir la mezcla de sonidos ambientales actual',
      ambient_sounds_stop: 'Detener la mezcla de sonidos ambientales actual',
      open_ambient_mixer: 'Abrir el mezclador de sonidos ambientales',
      toggle_distraction_free: 'Alternar el modo sin distracciones',
      open_settings: 'Abrir Ajustes',
    },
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
