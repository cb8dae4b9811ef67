// Interface texts of outside agents: the AI agents (MCP) settings. English and Spanish, same keys.
export const en = {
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
      ready: 'Running',
      disabled: 'Off',
      error: 'Failed: {message}',
    },
    install: 'Install',
    installLater: 'Installing the bridge from here is not available yet.',
    enabled: 'Let agents connect',
    newToken: 'New token',
    newTokenHint: 'Connected agents must connect again after a new token.',
  },
}

export const es = {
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
      ready: 'En marcha',
      disabled: 'Desactivado',
      error: 'Error: {message}',
    },
    install: 'Instalar',
    installLater: 'Todavía no se puede instalar el puente desde aquí.',
    enabled: 'Permitir que los agentes se conecten',
    newToken: 'Nueva clave',
    newTokenHint: 'Los agentes conectados tendrán que volver a conectarse tras una clave nueva.',
  },
}
