#pragma once

// The node's configuration, read once from the environment by Load() and
// only read afterwards. Records deliberately have no printing operators:
// they hold the authentication token and API keys, which are never logged.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/log.h"

namespace vantor::config {

using base::Duration;

// A duration of zero or less means "no time-out" to the HTTP clients.

struct TaskEngineConfig {
  std::string URL;        // TASK_ENGINE_URL
  std::string GRPCAddr;   // TASK_ENGINE_GRPC_ADDR, host:port
  std::string AuthToken;  // AUTH_TOKEN
  // TASK_ENGINE_KEEPALIVE: how long the engine connection may be idle before
  // a keepalive ping; zero (unset or unreadable) means the built-in interval.
  Duration Keepalive{0};
  // TASK_ENGINE_CONNECT_TIMEOUT: how long the opening of the engine stream
  // waits for the connection to come up; zero (unset or unreadable) means the
  // built-in 10 s.
  Duration ConnectTimeout{0};
  // TASK_ENGINE_TLS as given: "auto", "true" or "false" (the entry point
  // refuses any other value).
  std::string TLS = "auto";
  std::string CAFile;      // TASK_ENGINE_CA_FILE: PEM authorities; empty: the system's
  std::string ClientCert;  // TASK_ENGINE_CLIENT_CERT: PEM client certificate
  std::string ClientKey;   // TASK_ENGINE_CLIENT_KEY: its PEM private key
  // TASK_ENGINE_SERVER_NAME: the name expected in the engine's certificate;
  // empty: the address's host.
  std::string ServerName;

  friend bool operator==(const TaskEngineConfig&, const TaskEngineConfig&) = default;
};

struct OllamaConfig {
  std::string URL;      // OLLAMA_URL
  std::string APIKey;   // OLLAMA_API_KEY
  Duration Timeout{0};  // OLLAMA_TIMEOUT
  bool Enabled = true;  // OLLAMA_ENABLED
  // OLLAMA_LIST_TIMEOUT: bound on a model list while OLLAMA_TIMEOUT is unset;
  // zero (unset or unreadable) means the built-in 30 s.
  Duration ListTimeout{0};

  friend bool operator==(const OllamaConfig&, const OllamaConfig&) = default;
};

struct ZelvoConfig {
  std::string URL;                  // ZELVO_URL
  std::string APIKey;               // ZELVO_API_KEY
  Duration Timeout{0};              // ZELVO_TIMEOUT
  bool Enabled = false;             // ZELVO_ENABLED
  std::vector<std::string> Models;  // ZELVO_MODELS

  friend bool operator==(const ZelvoConfig&, const ZelvoConfig&) = default;
};

struct VLLMConfig {
  std::string URL;                  // VLLM_URL
  std::string APIKey;               // VLLM_API_KEY
  Duration Timeout{0};              // VLLM_TIMEOUT
  bool Enabled = false;             // VLLM_ENABLED
  std::vector<std::string> Models;  // VLLM_MODELS
  std::string UpstreamModel;        // VLLM_UPSTREAM_MODEL
  bool DisableThinking = false;     // VLLM_DISABLE_THINKING

  friend bool operator==(const VLLMConfig&, const VLLMConfig&) = default;
};

struct OpenRouterConfig {
  std::string APIKey;   // OPENROUTER_API_KEY
  Duration Timeout{0};  // OPENROUTER_TIMEOUT
  std::string BaseURL;  // OPENROUTER_BASE_URL: the service's, or a gateway speaking its API

  friend bool operator==(const OpenRouterConfig&, const OpenRouterConfig&) = default;
};

// One OpenAI-compatible endpoint.
struct ProviderMapping {
  std::string BaseURL;
  std::string APIKey;
  Duration Timeout{0};

  friend bool operator==(const ProviderMapping&, const ProviderMapping&) = default;
};

struct ProvidersConfig {
  // Keyed by an exact model name, or by a built-in provider name followed by
  // ":" (e.g. "nvidia:") for every model whose name starts with that name.
  std::map<std::string, ProviderMapping> Mappings;

  friend bool operator==(const ProvidersConfig&, const ProvidersConfig&) = default;
};

// The most tasks a node runs at once: PARALLEL_WORKERS above it is held to it.
inline constexpr int kMaxParallelWorkers = 64;

struct ClientConfig {
  std::string Name;                            // CLIENT_NAME
  std::optional<nlohmann::json> Capabilities;  // never set by Load
  std::vector<std::string> Tags;               // CLIENT_TAGS
  int ParallelWorkers = 1;                     // PARALLEL_WORKERS, 1 to kMaxParallelWorkers
  std::vector<std::string> AvailableModels;    // AVAILABLE_MODELS
  std::string E2EEPrivateKeyPath;              // E2EE_PRIVATE_KEY_PATH
  std::string E2EEKeyID;                       // E2EE_KEY_ID

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// How the node is run and watched; neither is needed to serve tasks.
struct OperationsConfig {
  // METRICS_ADDR: host:port of the metrics and health endpoint; empty opens
  // no port.
  std::string MetricsAddr;
  // SHUTDOWN_GRACE: how long the first stop signal lets running tasks finish
  // and submit; zero (unset or unreadable) stops at once.
  Duration ShutdownGrace{0};
  // PROVIDER_STATUS_INTERVAL: how often the back-ends are checked (and a
  // changed model set registered again); zero means the built-in minute.
  Duration ProviderStatusInterval{0};
  // LOG_LEVEL: the least severe lines written; info when unset or
  // unreadable (Load warns of an unreadable one).
  base::LogLevel LogLevel = base::LogLevel::kInfo;

  friend bool operator==(const OperationsConfig&, const OperationsConfig&) = default;
};

struct Config {
  TaskEngineConfig TaskEngine;
  OllamaConfig Ollama;
  ZelvoConfig Zelvo;
  VLLMConfig VLLM;
  OpenRouterConfig OpenRouter;
  ProvidersConfig Providers;
  ClientConfig Client;
  OperationsConfig Operations;

  friend bool operator==(const Config&, const Config&) = default;
};

// One setting as `vantor-node --help` lists it: the variable, its default as
// an operator reads it, and what it does in a few words. The README's table of
// variables shows the same defaults.
struct SettingInfo {
  std::string_view Name;
  std::string_view Default;
  std::string_view Summary;
};

// Every variable the node reads, in the order of the README's table (the four
// of a built-in provider as PROVIDER_<INFIX>_...).
std::span<const SettingInfo> Settings();

// A built-in OpenAI-compatible provider: its name (used in PROVIDER_MODELS and
// as the "name:" prefix key), the infix of its PROVIDER_<INFIX>_... variables,
// and its default base URL.
struct ProviderInfo {
  std::string_view Name;
  std::string_view Infix;
  std::string_view DefaultBaseURL;
};

// The 17 built-in providers, in table order (later rows win on equal keys).
const std::vector<ProviderInfo>& BuiltinProviders();

// Looks up an environment variable; nullopt when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Reads the configuration from the process environment. Never fails: values
// that do not parse take their defaults. Logs a short summary (no secrets).
Config Load();

// LOG_LEVEL from the process environment, info when unset or unreadable, and
// nothing logged: the level is set before the first line; Load reads it
// again with the other settings and warns of a value it cannot read.
base::LogLevel LoadLogLevel();

// Load() with another source of variables. A variable that is absent or empty
// counts as unset.
Config LoadFrom(const EnvLookup& lookup);

// The readers used by Load, for values that are set.

// Splits at ",", trims white space around each piece and drops empty pieces.
std::vector<std::string> ReadList(std::string_view value);
// A duration text ("30s", "1m30s", "-2s", "0"), else 0. No trimming.
Duration ReadDuration(std::string_view value);
// A decimal integer with optional sign, nothing around it; else nullopt.
std::optional<int64_t> ParseCount(std::string_view value);
// A decimal integer with optional sign; unparseable values and values below 1
// give 1.
int ReadParallelism(std::string_view value);
// After trimming and lower-casing: "1", "true", "yes", "on" are true; "0",
// "false", "no", "off" are false; anything else is nullopt.
std::optional<bool> ParseFlag(std::string_view value);
// ParseFlag, with `fallback` for anything else.
bool ReadOptionalFlag(std::string_view value, bool fallback);
// After trimming, in any case: "debug", "info", "warn" or "warning", "error";
// nullopt for anything else.
std::optional<base::LogLevel> ReadLogLevel(std::string_view value);

}  // namespace vantor::config
