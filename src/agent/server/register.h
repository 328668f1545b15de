// The registration assistant (moonquill-agent -register): asks for the
// server id and token, checks them against the service and writes them
// into the configuration file.
//
// Thread safety: runs on the start-up task alone; it reads StdinReader and
// writes OutputWriter and ErrorWriter.
#pragma once

namespace moonquill::agent::server {

class Config;

// Modes of the daemon's configuration folder and file.
inline constexpr unsigned kConfigDirMode = 0750;
inline constexpr unsigned kConfigFileMode = 0640;

// Runs the assistant on a Config validated under -register; the exit code.
int cmdRegister(Config& config);

}  // namespace moonquill::agent::server
