// Interface texts of the writing modes' commands, the product tour with its demo book, and the
// update check, English and Spanish with the same keys.
export const en = {
  cmd: {
    app: {
      checkForUpdates: 'Check for updates…',
    },
    view: {
      cycleFocus: 'Cycle focus mode',
      setFocusOff: 'Focus off',
      setFocusSentence: 'Focus on sentence',
      setFocusParagraph: 'Focus on paragraph',
      toggleTypewriter: 'Typewriter scrolling',
    },
    editor: {
      fontSizeIncrease: 'Larger text',
      fontSizeDecrease: 'Smaller text',
      fontSizeReset: 'Actual text size',
    },
    help: {
      startTour: 'Product tour',
    },
  },
  tour: {
    stepOf: 'Step {n} of {total}',
    next: 'Next',
    back: 'Back',
    finish: 'Finish the tour',
    end: 'End tour',
    close: 'Close',
    failed: 'The tour could not start: {message}',
    discard: {
      title: 'End the tour?',
      text: 'The demo project and anything you typed in it will be deleted. Your own projects are not touched.',
      end: 'End the tour',
      stay: 'Continue the tour',
    },
    steps: {
      welcome: {
        title: 'Welcome to Vantrel',
        text: 'This short tour shows you around on a demo book of its own. Try anything as you go: the demo project is deleted when the tour ends.',
      },
      binder: {
        title: 'The binder',
        text: 'Your book’s parts, chapters and scenes. Drag them into any order, and double-click one to open it. The compile follows this order.',
      },
      editor: {
        title: 'The editor',
        text: 'Write here. Everything is saved on its own a few seconds after you stop typing, and kept as plain Markdown files in the project folder.',
      },
      toolbar: {
        title: 'Formatting',
        text: 'Headings, emphasis, lists and alignment. The keys work too: Ctrl+B for bold, Ctrl+I for italic.',
      },
      counts: {
        title: 'Counts and saving',
        text: 'The words and characters of the open chapter, the words of this session and whether your latest typing is saved.',
      },
      bible: {
        title: 'The story bible',
        text: 'Characters, places and notes about your world live here. The demo has one character to look at.',
      },
      writingModes: {
        title: 'Writing modes',
        text: 'View › Larger Text (Ctrl+=) and Smaller Text (Ctrl+-) change the text size, Typewriter Scrolling (Ctrl+Shift+T) keeps your line at the middle, and Window › Focus dims all but the sentence or paragraph you are writing.',
      },
      palette: {
        title: 'Every command at hand',
        text: 'Press Ctrl+P and type a few letters of any command to run it.',
      },
      compile: {
        title: 'Your book, finished',
        text: 'File › Compile (Ctrl+Shift+E) makes a manuscript, an e-book or a PDF of your book.',
      },
      finish: {
        title: 'That is all',
        text: 'Finishing the tour deletes the demo project and takes you back to your projects.',
      },
    },
    demo: {
      projectName: 'Vantrel Tour',
      part: 'Part One',
      chapter1: 'The Lighthouse',
      chapter1Text:
        'The lamp had not been lit for eleven years. Mara climbed the last of the stairs with the key in her fist and the wind at her back.\n\nBelow her the village was a handful of yellow windows. Nobody had seen her leave. Nobody would see her come back, if she came back at all.\n',
      chapter2: 'The Keeper’s Log',
      chapter2Text:
        'The log lay open on the desk, its last page dated the night of the storm. One line, in a hand she knew: *Do not light it again.*\n',
      character: 'Mara Voss',
    },
  },
  update: {
    checking: 'Looking for a newer version of Vantrel…',
    available: 'Vantrel {version} is available. You have {current}.',
    current: 'Vantrel {version} is the newest version.',
    installing: 'Downloading and installing Vantrel {version}…',
    installed: 'Vantrel {version} is installed. Restart Vantrel to use it.',
    install: 'Install',
    retry: 'Try again',
    close: 'Close',
    details: 'Details',
    problem: {
      notConfigured: 'This copy of Vantrel has no update server set, so it cannot look for updates.',
      offline: 'Vantrel could not reach its update server. Check your internet connection and try again.',
      server: 'Vantrel’s update server did not answer as it should. Try again later.',
      unsigned: 'The update could not be verified as coming from Vantrel, so nothing was installed.',
      other: 'Vantrel could not check for updates.',
    },
  },
}

export const es: typeof en = {
  cmd: {
    app: {
      checkForUpdates: 'Buscar actualizaciones…',
    },
    view: {
      cycleFocus: 'Cambiar modo de enfoque',
      setFocusOff: 'Sin enfoque',
      setFocusSentence: 'Enfoque en la frase',
      setFocusParagraph: 'Enfoque en el párrafo',
      toggleTypewriter: 'Desplazamiento de máquina de escribir',
    },
    editor: {
      fontSizeIncrease: 'Texto más grande',
      fontSizeDecrease: 'Texto más pequeño',
      fontSizeReset: 'Tamaño de texto normal',
    },
    help: {
      startTour: 'Recorrido por Vantrel',
    },
  },
  tour: {
    stepOf: 'Paso {n} de {total}',
    next: 'Siguiente',
    back: 'Atrás',
    finish: 'Terminar el recorrido',
    end: 'Salir del recorrido',
    close: 'Cerrar',
    failed: 'No se pudo empezar el recorrido: {message}',
    discard: {
      title: '¿Terminar el recorrido?',
      text: 'Se borrarán el proyecto de demostración y todo lo que hayas escrito en él. Tus propios proyectos no se tocan.',
      end: 'Terminar el recorrido',
      stay: 'Seguir con el recorrido',
    },
    steps: {
      welcome: {
        title: 'Te damos la bienvenida a Vantrel',
        text: 'Este breve recorrido te enseña la ventana sobre un libro de demostración propio. Prueba lo que quieras: el proyecto de demostración se borra al terminar.',
      },
      binder: {
        title: 'El archivador',
        text: 'Las partes, capítulos y escenas de tu libro. Arrástralos en el orden que quieras y haz doble clic en uno para abrirlo. La compilación sigue este orden.',
      },
      editor: {
        title: 'El editor',
        text: 'Escribe aquí. Todo se guarda solo unos segundos después de que dejes de escribir, en archivos Markdown dentro de la carpeta del proyecto.',
      },
      toolbar: {
        title: 'Formato',
        text: 'Títulos, énfasis, listas y alineación. También con el teclado: Ctrl+B para negrita, Ctrl+I para cursiva.',
      },
      counts: {
        title: 'Recuentos y guardado',
        text: 'Las palabras y caracteres del capítulo abierto, las palabras de esta sesión y si lo último que escribiste está guardado.',
      },
      bible: {
        title: 'La biblia de la historia',
        text: 'Aquí viven los personajes, lugares y notas de tu mundo. La demostración tiene un personaje para verlo.',
      },
      writingModes: {
        title: 'Modos de escritura',
        text: 'Ver › Texto más grande (Ctrl+=) y Texto más pequeño (Ctrl+-) cambian el tamaño del texto, el desplazamiento de máquina de escribir (Ctrl+Mayús+T) mantiene tu línea en el centro y Ventana › Enfoque atenúa todo menos la frase o el párrafo que escribes.',
      },
      palette: {
        title: 'Todas las órdenes a mano',
        text: 'Pulsa Ctrl+P y escribe unas letras de cualquier orden para ejecutarla.',
      },
      compile: {
        title: 'Tu libro, terminado',
        text: 'Archivo › Compilar (Ctrl+Mayús+E) hace un manuscrito, un libro electrónico o un PDF de tu libro.',
      },
      finish: {
        title: 'Eso es todo',
        text: 'Al terminar el recorrido se borra el proyecto de demostración y vuelves a tus proyectos.',
      },
    },
    demo: {
      projectName: 'Recorrido por Vantrel',
      part: 'Primera parte',
      chapter1: 'El faro',
      chapter1Text:
        'La lámpara llevaba once años sin encenderse. Mara subió los últimos peldaños con la llave en el puño y el viento a la espalda.\n\nAbajo, el pueblo era un puñado de ventanas amarillas. Nadie la había visto salir. Nadie la vería volver, si es que volvía.\n',
      chapter2: 'El diario del farero',
      chapter2Text:
        'El diario estaba abierto sobre la mesa, con la última página fechada la noche de la tormenta. Una sola línea, con una letra que conocía: *No vuelvas a encenderlo.*\n',
      character: 'Mara Voss',
    },
  },
  update: {
    checking: 'Buscando una versión más reciente de Vantrel…',
    available: 'Vantrel {version} está disponible. Tienes la {current}.',
    current: 'Vantrel {version} es la versión más reciente.',
    installing: 'Descargando e instalando Vantrel {version}…',
    installed: 'Vantrel {version} está instalado. Reinicia Vantrel para usarlo.',
    install: 'Instalar',
    retry: 'Reintentar',
    close: 'Cerrar',
    details: 'Detalles',
    problem: {
      notConfigured: 'Esta copia de Vantrel no tiene servidor de actualizaciones, así que no puede buscarlas.',
      offline: 'Vantrel no pudo conectar con su servidor de actualizaciones. Comprueba tu conexión a internet y vuelve a intentarlo.',
      server: 'El servidor de actualizaciones de Vantrel no respondió como debía. Inténtalo más tarde.',
      unsigned: 'No se pudo comprobar que la actualización venga de Vantrel, así que no se instaló nada.',
      other: 'Vantrel no pudo buscar actualizaciones.',
    },
  },
}
