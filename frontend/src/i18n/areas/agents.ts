// Interface texts of outside agents: the writer's confirmations, the agent indicator, the activity
// panel and the AI agents (MCP) settings. English and Spanish, same keys.
export const en = {
  agent: {
    confirm: {
      title: '{client} wants to make a change',
      target: 'Item:',
      moreWaiting: '{n} more waiting',
      allow: 'Allow',
      deny: "Don't allow",
    },
    indicator: {
      label: 'Agents',
      tooltip: 'No agent connected | One agent connected | {n} agents connected',
      waiting: '{n} waiting',
    },
    popover: {
      clients: 'Connected agents',
      noClients: 'No agent is connected.',
      pause: 'Pause agents',
      level: 'This project',
      activity: 'Activity',
    },
    level: {
      off: 'Off',
      readOnly: 'Read only',
      ask: 'Ask',
      allowEdits: 'Allow edits',
    },
    activity: {
      title: 'Agent activity',
      empty: 'Agents have not done anything in this project yet.',
      when: 'When',
      client: 'Agent',
      tool: 'Tool',
      target: 'Item',
      outcome: 'Outcome',
      undo: 'Undo',
      close: 'Close',
    },
    outcome: {
      ok: 'Done',
      declined: 'Declined',
      stale: 'Out of date',
      permission_required: 'Not allowed',
      not_found: 'Not found',
      ambiguous: 'Ambiguous',
      invalid_input: 'Invalid request',
      timeout: 'No answer',
      internal: 'Failed',
    },
  },
  settings: {
    cat: {
      mcp: 'AI agents (MCP)',
    },
  },
  mcp: {
    lead: 'Let AI agents such as Claude Code or Claude Desktop read and change the open project, as far as you allow.',
    module: 'Agent bridge',
    status: {
      notInstalled: 'Not installed',
      downloading: 'Downloading…',
      downloadingPercent: 'Downloading… {percent}%',
      ready: 'Running',
      disabled: 'Off',
      error: 'Failed: {message}',
    },
    install: 'Install',
    installHint: 'The bridge is the small program AI clients start to reach Vantrel.',
    enabled: 'Let agents connect',
    newToken: 'New token',
    newTokenHint: 'Connected agents must connect again after a new token.',
  },
}

export const es = {
  agent: {
    confirm: {
      title: '{client} quiere hacer un cambio',
      target: 'Elemento:',
      moreWaiting: '{n} más en espera',
      allow: 'Permitir',
      deny: 'No permitir',
    },
    indicator: {
      label: 'Agentes',
      tooltip: 'Ningún agente conectado | Un agente conectado | {n} agentes conectados',
      waiting: '{n} en espera',
    },
    popover: {
      clients: 'Agentes conectados',
      noClients: 'No hay ningún agente conectado.',
      pause: 'Pausar los agentes',
      level: 'Este proyecto',
      activity: 'Actividad',
    },
    level: {
      off: 'Desactivado',
      readOnly: 'Solo lectura',
      ask: 'Preguntar',
      allowEdits: 'Permitir cambios',
    },
    activity: {
      title: 'Actividad de los agentes',
      empty: 'Los agentes aún no han hecho nada en este proyecto.',
      when: 'Cuándo',
      client: 'Agente',
      tool: 'Herramienta',
      target: 'Elemento',
      outcome: 'Resultado',
      undo: 'Deshacer',
      close: 'Cerrar',
    },
    outcome: {
      ok: 'Hecho',
      declined: 'Rechazado',
      stale: 'Desactualizado',
      permission_required: 'No permitido',
      not_found: 'No encontrado',
      ambiguous: 'Ambiguo',
      invalid_input: 'Petición no válida',
      timeout: 'Sin respuesta',
      internal: 'Error',
    },
  },
  settings: {
    cat: {
      mcp: 'Agentes de IA (MCP)',
    },
  },
  mcp: {
    lead: 'Permite que agentes de IA como Claude Code o Claude Desktop lean y cambien el proyecto abierto, hasta donde tú decidas.',
    module: 'Puente para agentes',
    status: {
      notInstalled: 'No instalado',
      downloading: 'Descargando…',
      downloadingPercent: 'Descargando… {percent} %',
      ready: 'En marcha',
      disabled: 'Desactivado',
      error: 'Error: {message}',
    },
    install: 'Instalar',
    installHint: 'El puente es el pequeño programa que los clientes de IA inician para llegar a Vantrel.',
    enabled: 'Permitir que los agentes se conecten',
    newToken: 'Nueva clave',
    newTokenHint: 'Los agentes conectados tendrán que volver a conectarse tras una clave nueva.',
  },
}
