# Writes the pin header of the bridge asset: its SHA-256 as VANTREL_MCP_BRIDGE_SHA256.
file(SHA256 ${ASSET} digest)
file(WRITE ${PIN}.tmp "#pragma once\n#define VANTREL_MCP_BRIDGE_SHA256 \"${digest}\"\n")
file(COPY_FILE ${PIN}.tmp ${PIN} ONLY_IF_DIFFERENT)
file(REMOVE ${PIN}.tmp)
