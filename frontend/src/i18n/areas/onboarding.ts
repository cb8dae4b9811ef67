// Interface texts of the first start's download offers, English and Spanish with the same keys.
export const en = {
  onboarding: {
    title: 'Welcome to Vantrel',
    lead: 'These downloads suit the language you write in. Pick the ones to start now; they install in the background.',
    laterHint: 'You can install or remove any of them later in Settings.',
    install: 'Install selected',
    skip: 'Not now',
    sizeLicense: '{size} · license: {license}',
    offer: {
      dictionary: 'Spelling dictionary: {language}',
      thesaurus: 'Thesaurus: {language}',
      lemmatization: 'Word forms: {language}',
      pos: 'Parts of speech: {language}',
      rhyme: 'Rhyme data: {language}',
      languagetool: 'LanguageTool grammar checker',
      assistant: 'AI Assistant',
      ambientSounds: 'Ambient sounds',
    },
    about: {
      dictionary: 'Underlines misspelled words as you type.',
      thesaurus: 'Synonyms from the word menu of the editor.',
      lemmatization: 'Finds repetitions across the forms of one word.',
      pos: 'Highlights adjectives, adverbs and gerunds.',
      rhyme: 'Marks words that rhyme too close together.',
      languagetool: 'Checks grammar and style on this computer.',
      assistant: 'A writing assistant that runs on this computer and knows your project.',
      ambientSounds: 'Rain, café and other background sounds to write with.',
    },
  },
}

export const es: typeof en = {
  onboarding: {
    title: 'Bienvenido a Vantrel',
    lead: 'Estas descargas se adaptan al idioma en que escribes. Elige las que quieras iniciar ahora; se instalan en segundo plano.',
    laterHint: 'Puedes instalar o quitar cualquiera de ellas más tarde en Ajustes.',
    install: 'Instalar lo elegido',
    skip: 'Ahora no',
    sizeLicense: '{size} · licencia: {license}',
    offer: {
      dictionary: 'Diccionario ortográfico: {language}',
      thesaurus: 'Diccionario de sinónimos: {language}',
      lemmatization: 'Formas de las palabras: {language}',
      pos: 'Categorías gramaticales: {language}',
      rhyme: 'Datos de rimas: {language}',
      languagetool: 'Corrector gramatical LanguageTool',
      assistant: 'Asistente de IA',
      ambientSounds: 'Sonidos ambientales',
    },
    about: {
      dictionary: 'Subraya las palabras mal escritas mientras escribes.',
      thesaurus: 'Sinónimos desde el menú de palabra del editor.',
      lemmatization: 'Encuentra repeticiones entre las formas de una misma palabra.',
      pos: 'Resalta adjetivos, adverbios y gerundios.',
      rhyme: 'Marca las palabras que riman demasiado cerca.',
      languagetool: 'Revisa gramática y estilo en este ordenador.',
      assistant: 'Un asistente de escritura que funciona en este ordenador y conoce tu proyecto.',
      ambientSounds: 'Lluvia, cafetería y otros sonidos de fondo para escribir.',
    },
  },
}
