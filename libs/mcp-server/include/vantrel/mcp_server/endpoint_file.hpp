#pragma once
// The bearer token and the endpoint file through which the bridge finds the running endpoint.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::mcp_server {

/// The protocol version the endpoint speaks (header "x-vantrel-mcp-protocol", "protocol" in the
/// endpoint file).
inline constexpr std::uint32_t kProtocolVersion = 1;

/// 64 lowercase hexadecimal characters from 32 bytes of the system's secure random source.
/// Session ids take the first 32 characters, request ids the first 16. Aborts the process when
/// the random source fails rather than hand out a weak token.
std::string new_token();

/// <app data>/mcp
std::filesystem::path mcp_dir(const std::filesystem::path& app_data);
/// <app data>/mcp/endpoint.json
std::filesystem::path endpoint_file_path(const std::filesystem::path& app_data);
/// <app data>/mcp/token
std::filesystem::path token_file_path(const std::filesystem::path& app_data);

/// Creates the mcp folder (and its parents) with mode 0700, and repairs the modes of the folder
/// and of the token and endpoint files left by an earlier start (0700 / 0600). Throws
/// std::system_error.
void prepare_mcp_dir(const std::filesystem::path& app_data);

/// {"port":…,"token":"…","protocol":1}, compact, no line end.
std::string endpoint_json(std::uint16_t port, std::string_view token);

/// A fresh token written to <app data>/mcp/token (64 characters, no line end) by the atomic write,
/// a new file with mode 0600. Throws std::system_error for the folder, util_io::AtomicWriteError
/// for the file; then nothing is written.
std::string write_fresh_token(const std::filesystem::path& app_data);

}  // namespace vantrel::mcp_server
