#include "config/config.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <limits>

#include "base/log.h"
#include "base/strings.h"

namespace vantor::config {
namespace {

using base::TrimSpace;

// The value of a variable that is set (present and non-empty).
std::optional<std::string> Lookup(const EnvLookup& lookup, const std::string& name) {
  std::optional<std::string> value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string TextOr(const EnvLookup& lookup, const std::string& name, std::string fallback) {
  std::optional<std::string> value = Lookup(lookup, name);
  return value ? *value : std::move(fallback);
}

std::vector<std::string> ListOf(const EnvLookup& lookup, const std::string& name) {
  std::optional<std::string> value = Lookup(lookup, name);
  return value ? ReadList(*value) : std::vector<std::string>{};
}

// A setting that is present but cannot be read keeps its fallback, and says
// so: an operator who wrote SHUTDOWN_GRACE=90 learns that it means nothing.
void WarnUnreadable(std::string_view name, std::string_view value, std::string_view expected,
                    std::string_view used) {
  base::LogWarnf("WARNING: {}={} is not {}; using {}", name, base::Quote(value), expected, used);
}

// What an unreadable duration falls back to, in an operator's words.
constexpr std::string_view kNoTimeout = "no time-out";

// A duration setting; zero when unset or unreadable (`fallback` says what zero
// means for it).
Duration DurationOf(const EnvLookup& lookup, const std::string& name,
                    std::string_view fallback = kNoTimeout) {
  std::optional<std::string> value = Lookup(lookup, name);
  if (!value) return Duration(0);
  if (auto parsed = base::ParseDuration(*value)) return *parsed;
  WarnUnreadable(name, *value, "a duration such as 90s, 5m or 1h30m", fallback);
  return Duration(0);
}

bool OptionalFlagOf(const EnvLookup& lookup, const std::string& name, bool fallback) {
  std::optional<std::string> value = Lookup(lookup, name);
  if (!value) return fallback;
  if (auto flag = ParseFlag(*value)) return *flag;
  WarnUnreadable(name, *value, "true or false (or 1/0, yes/no, on/off)",
                 fallback ? "true" : "false");
  return fallback;
}

// A period: a positive duration; zero (the built-in period, `fallback`) when
// unset or unreadable.
Duration IntervalOf(const EnvLookup& lookup, const std::string& name, std::string_view fallback) {
  std::optional<std::string> value = Lookup(lookup, name);
  if (!value) return Duration(0);
  if (auto parsed = base::ParseDuration(*value); parsed && *parsed > Duration::zero()) {
    return *parsed;
  }
  WarnUnreadable(name, *value, "a positive duration such as 30s or 5m",
                 fmt::format("the default ({})", fallback));
  return Duration(0);
}

// PARALLEL_WORKERS: a count from 1 to kMaxParallelWorkers. A count above it is
// held to it, so that the registration announces what the node runs.
int ParallelWorkersOf(const EnvLookup& lookup) {
  constexpr std::string_view name = "PARALLEL_WORKERS";
  std::optional<std::string> value = Lookup(lookup, std::string(name));
  if (!value) return 1;
  const std::optional<int64_t> count = ParseCount(*value);
  if (!count || *count < 1) {
    WarnUnreadable(name, *value, fmt::format("a whole number from 1 to {}", kMaxParallelWorkers),
                   "1");
    return 1;
  }
  if (*count > kMaxParallelWorkers) {
    base::LogWarnf("WARNING: {}={} is more than the {} tasks a node runs at once; using {}", name,
                   base::Quote(*value), kMaxParallelWorkers, kMaxParallelWorkers);
    return kMaxParallelWorkers;
  }
  return static_cast<int>(*count);
}

ProviderMapping MappingFor(const EnvLookup& lookup, const ProviderInfo& row) {
  const std::string prefix = "PROVIDER_" + std::string(row.Infix);
  return ProviderMapping{
      .BaseURL = TextOr(lookup, prefix + "_BASE_URL", std::string(row.DefaultBaseURL)),
      .APIKey = TextOr(lookup, prefix + "_API_KEY", ""),
      .Timeout = DurationOf(lookup, prefix + "_TIMEOUT"),
  };
}

// The built-in providers that the environment mentions: each of the
// provider's models (PROVIDER_<INFIX>_MODELS), or else the prefix "<name>:",
// maps to the provider.
void AddBuiltinMappings(const EnvLookup& lookup, std::map<std::string, ProviderMapping>& mappings) {
  for (const ProviderInfo& row : BuiltinProviders()) {
    const std::string prefix = "PROVIDER_" + std::string(row.Infix);
    const std::string base_url =
        TextOr(lookup, prefix + "_BASE_URL", std::string(row.DefaultBaseURL));
    const std::string api_key = TextOr(lookup, prefix + "_API_KEY", "");
    const std::optional<std::string> models = Lookup(lookup, prefix + "_MODELS");
    const bool active = base_url != row.DefaultBaseURL || !api_key.empty() || models.has_value();
    if (!active) continue;

    const ProviderMapping mapping = MappingFor(lookup, row);
    if (models) {
      for (const std::string& model : ReadList(*models)) mappings[model] = mapping;
    } else {
      mappings[std::string(row.Name) + ":"] = mapping;
    }
  }
}

// PROVIDER_MODELS: comma-separated "model:provider" pairs naming built-in
// providers; a pair for an unknown provider, or without a colon, is skipped.
void AddModelPairs(const EnvLookup& lookup, std::map<std::string, ProviderMapping>& mappings) {
  std::optional<std::string> pairs = Lookup(lookup, "PROVIDER_MODELS");
  if (!pairs) return;
  std::string_view rest = *pairs;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) {
      const size_t colon = piece.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view model = TrimSpace(piece.substr(0, colon));
        const std::string_view provider = TrimSpace(piece.substr(colon + 1));
        for (const ProviderInfo& row : BuiltinProviders()) {
          if (row.Name == provider) {
            mappings[std::string(model)] = MappingFor(lookup, row);
            break;
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

std::map<std::string, ProviderMapping> BuildMappings(const EnvLookup& lookup) {
  std::map<std::string, ProviderMapping> mappings;
  AddBuiltinMappings(lookup, mappings);
  AddModelPairs(lookup, mappings);
  return mappings;
}

// The configuration lines logged once it is loaded; `available` is the raw
// AVAILABLE_MODELS value, if set.
void LogLoaded(const Config& cfg, const std::optional<std::string>& available) {
  if (available) {
    base::LogInfof("Config: AVAILABLE_MODELS env var: {}", base::Quote(*available));
    base::LogInfof("Config: Parsed AvailableModels: {} (count: {})", cfg.Client.AvailableModels,
                   cfg.Client.AvailableModels.size());
  } else {
    base::LogLine(base::LogLevel::kInfo,
                  "Config: AVAILABLE_MODELS not set, will fetch from Ollama");
  }
  if (cfg.Zelvo.Enabled) {
    base::LogInfof("Config: ZELVO_URL={}, ZELVO_MODELS={}", base::RedactURL(cfg.Zelvo.URL),
                   cfg.Zelvo.Models);
  }
  if (cfg.VLLM.Enabled) {
    base::LogInfof(
        "Config: VLLM_URL={}, VLLM_MODELS={}, VLLM_UPSTREAM_MODEL={}, VLLM_DISABLE_THINKING={}",
        base::RedactURL(cfg.VLLM.URL), cfg.VLLM.Models, base::Quote(cfg.VLLM.UpstreamModel),
        cfg.VLLM.DisableThinking);
  }
  base::LogInfof("Config: CLIENT_NAME={}, PARALLEL_WORKERS={}", cfg.Client.Name,
                 cfg.Client.ParallelWorkers);
}

// LOG_LEVEL; a value that is not a level gives info, and with `warn` a line
// saying so.
base::LogLevel LogLevelOf(const EnvLookup& lookup, bool warn) {
  const std::optional<std::string> value = Lookup(lookup, "LOG_LEVEL");
  if (!value) return base::LogLevel::kInfo;
  if (auto level = ReadLogLevel(*value)) return *level;
  if (warn) {
    WarnUnreadable("LOG_LEVEL", *value, "a log level (debug, info, warn, error)", "info");
  }
  return base::LogLevel::kInfo;
}

// A variable of the process's environment; nullopt when it is absent.
std::optional<std::string> ProcessVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Defaults that are values, shared by the loader and the settings table.
constexpr std::string_view kDefaultEngineURL = "http://localhost:8081";
constexpr std::string_view kDefaultEngineAddr = "localhost:9091";
constexpr std::string_view kDefaultEngineTLS = "auto";
constexpr std::string_view kDefaultOllamaURL = "http://localhost:11434";
constexpr std::string_view kDefaultClientName = "vantor";
constexpr std::string_view kDefaultVLLMURL = "http://127.0.0.1:8000";
constexpr std::string_view kDefaultZelvoURL = "http://127.0.0.1:38473";
constexpr std::string_view kDefaultOpenRouterURL = "https://openrouter.ai/api/v1";

constexpr SettingInfo kSettings[] = {
    {"AUTH_TOKEN", "none (required)", "bearer token for the engine; never logged"},
    {"TASK_ENGINE_GRPC_ADDR", kDefaultEngineAddr, "engine's gRPC address (host:port)"},
    {"TASK_ENGINE_URL", kDefaultEngineURL,
     "engine's REST endpoints, used only when the gRPC address is empty"},
    {"TASK_ENGINE_KEEPALIVE", "5m", "idle time before a keepalive ping on the engine connection"},
    {"TASK_ENGINE_CONNECT_TIMEOUT", "10s",
     "how long opening the engine stream waits for the connection"},
    {"TASK_ENGINE_TLS", kDefaultEngineTLS,
     "auto, true or false: TLS to the engine (auto: unless its host is loopback)"},
    {"TASK_ENGINE_CA_FILE", "the system's authorities",
     "PEM file of the authorities that sign the engine's certificate"},
    {"TASK_ENGINE_CLIENT_CERT", "empty", "PEM client certificate, for an engine asking for one"},
    {"TASK_ENGINE_CLIENT_KEY", "empty", "PEM private key of TASK_ENGINE_CLIENT_CERT"},
    {"TASK_ENGINE_SERVER_NAME", "the address's host", "the name in the engine's certificate"},
    {"OLLAMA_URL", kDefaultOllamaURL, "Ollama server"},
    {"OLLAMA_ENABLED", "true", "false (or 0, no, off) turns the Ollama back-end off"},
    {"OLLAMA_TIMEOUT", "none", "bound on each Ollama exchange, e.g. 5m"},
    {"OLLAMA_LIST_TIMEOUT", "30s",
     "bound on listing Ollama's models while OLLAMA_TIMEOUT is unset"},
    {"OLLAMA_API_KEY", "empty", "bearer key for an Ollama behind a gateway; never logged"},
    {"CLIENT_NAME", kDefaultClientName, "the name the node registers under"},
    {"PARALLEL_WORKERS", "1", "tasks run at once (at most 64; the engine may change it)"},
    {"AVAILABLE_MODELS", "empty", "comma-separated list that replaces the models asked of Ollama"},
    {"CLIENT_TAGS", "empty", "comma-separated tags sent with the registration"},
    {"E2EE_PRIVATE_KEY_PATH", "empty", "kept for end-to-end encryption; read, not used yet"},
    {"E2EE_KEY_ID", "empty", "kept for end-to-end encryption; read, not used yet"},
    {"SHUTDOWN_GRACE", "0", "how long running tasks may finish after the first stop signal"},
    {"METRICS_ADDR", "empty", "host:port of /metrics, /healthz and /readyz; empty opens no port"},
    {"PROVIDER_STATUS_INTERVAL", "1m",
     "how often the back-ends are checked; a changed model set is registered again"},
    {"LOG_LEVEL", "info", "debug, info, warn or error: how much is logged"},
    {"VLLM_URL", kDefaultVLLMURL, "vLLM server (OpenAI-compatible)"},
    {"VLLM_MODELS", "empty", "models served by vLLM; setting it turns vLLM on"},
    {"VLLM_ENABLED", "on exactly when VLLM_MODELS is set", "vLLM switch"},
    {"VLLM_API_KEY", "empty", "bearer key for vLLM; never logged"},
    {"VLLM_TIMEOUT", "none", "bound on each vLLM exchange, e.g. 10m"},
    {"VLLM_UPSTREAM_MODEL", "empty", "the model name vLLM knows, when it differs"},
    {"VLLM_DISABLE_THINKING", "false", "asks vLLM's reasoning models not to think"},
    {"ZELVO_URL", kDefaultZelvoURL, "Zelvo server"},
    {"ZELVO_MODELS", "empty", "models served by Zelvo; setting it turns Zelvo on"},
    {"ZELVO_ENABLED", "on exactly when ZELVO_MODELS is set", "Zelvo switch"},
    {"ZELVO_API_KEY", "empty", "bearer key for Zelvo; never logged"},
    {"ZELVO_TIMEOUT", "none", "bound on each Zelvo exchange"},
    {"OPENROUTER_API_KEY", "empty", "key of the OpenRouter service; turns it on; never logged"},
    {"OPENROUTER_BASE_URL", kDefaultOpenRouterURL, "where OpenRouter's API is reached"},
    {"OPENROUTER_TIMEOUT", "none", "bound on each OpenRouter exchange"},
    {"PROVIDER_<INFIX>_API_KEY", "empty",
     "key of a built-in OpenAI-compatible provider; turns it on; never logged"},
    {"PROVIDER_<INFIX>_MODELS", "empty", "the provider's models (else <provider>:<model> names)"},
    {"PROVIDER_<INFIX>_BASE_URL", "the provider's own", "another address for the provider"},
    {"PROVIDER_<INFIX>_TIMEOUT", "none", "bound on each exchange with the provider"},
    {"PROVIDER_MODELS", "empty", "model:provider pairs routing single models to a provider"},
};

}  // namespace

std::span<const SettingInfo> Settings() { return kSettings; }

const std::vector<ProviderInfo>& BuiltinProviders() {
  // Never destroyed: tasks may still route models while the process exits.
  static const auto* kProviders = new std::vector<ProviderInfo>{
      {"nvidia", "NVIDIA", "https://integrate.api.nvidia.com/v1"},
      {"deepinfra", "DEEPINFRA", "https://api.deepinfra.com/v1"},
      {"openrouter", "OPENROUTER", "https://openrouter.ai/api/v1"},
      {"gemini", "GEMINI", "https://generativelanguage.googleapis.com/v1beta/openai"},
      {"xai", "XAI", "https://api.x.ai/v1"},
      {"together", "TOGETHER", "https://api.together.xyz/v1"},
      {"openai", "OPENAI", "https://api.openai.com/v1"},
      {"typegpt", "TYPEGPT", "https://api.typegpt.net/api"},
      {"grok", "GROK", "https://api.x.ai/v1"},
      {"apiairforce", "APIAIRFORCE", "https://api.airforce/v1"},
      {"g4f-auto", "G4F_AUTO", "https://g4f.dev/api/auto"},
      {"g4f-groq", "G4F_GROQ", "https://g4f.dev/api/groq"},
      {"g4f-ollama", "G4F_OLLAMA", "https://g4f.dev/api/ollama"},
      {"g4f-pollinations", "G4F_POLLINATIONS", "https://g4f.dev/api/pollinations"},
      {"g4f-nvidia", "G4F_NVIDIA", "https://g4f.dev/api/nvidia"},
      {"g4f-gemini", "G4F_GEMINI", "https://g4f.dev/api/gemini"},
      {"g4f-v1", "G4F_V1", "https://g4f.dev/v1"},
  };
  return *kProviders;
}

std::vector<std::string> ReadList(std::string_view value) {
  std::vector<std::string> items;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view piece = TrimSpace(value.substr(0, comma));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

Duration ReadDuration(std::string_view value) {
  auto parsed = base::ParseDuration(value);
  return parsed ? *parsed : Duration(0);
}

std::optional<int64_t> ParseCount(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+')
    digits.remove_prefix(1);  // from_chars takes only '-'
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

int ReadParallelism(std::string_view value) {
  const std::optional<int64_t> n = ParseCount(value);
  if (!n || *n < 1) return 1;
  // Counts past int's range are valid, just larger than any useful cap.
  if (*n > INT_MAX) return INT_MAX;
  return static_cast<int>(*n);
}

std::optional<bool> ParseFlag(std::string_view value) {
  struct Word {
    std::string_view text;
    bool flag;
  };
  static constexpr Word kWords[] = {{"1", true},  {"true", true},   {"yes", true}, {"on", true},
                                    {"0", false}, {"false", false}, {"no", false}, {"off", false}};
  const std::string word = base::LowerCase(TrimSpace(value));
  for (const Word& w : kWords) {
    if (w.text == word) return w.flag;
  }
  return std::nullopt;
}

bool ReadOptionalFlag(std::string_view value, bool fallback) {
  return ParseFlag(value).value_or(fallback);
}

std::optional<base::LogLevel> ReadLogLevel(std::string_view value) {
  const std::string word = base::LowerCase(TrimSpace(value));
  if (word == "debug") return base::LogLevel::kDebug;
  if (word == "info") return base::LogLevel::kInfo;
  if (word == "warn" || word == "warning") return base::LogLevel::kWarn;
  if (word == "error") return base::LogLevel::kError;
  return std::nullopt;
}

Config LoadFrom(const EnvLookup& lookup) {
  Config cfg;

  cfg.TaskEngine.URL = TextOr(lookup, "TASK_ENGINE_URL", std::string(kDefaultEngineURL));
  cfg.TaskEngine.GRPCAddr =
      TextOr(lookup, "TASK_ENGINE_GRPC_ADDR", std::string(kDefaultEngineAddr));
  cfg.TaskEngine.AuthToken = TextOr(lookup, "AUTH_TOKEN", "");
  cfg.TaskEngine.Keepalive = DurationOf(lookup, "TASK_ENGINE_KEEPALIVE", "the default (5m)");
  cfg.TaskEngine.ConnectTimeout = IntervalOf(lookup, "TASK_ENGINE_CONNECT_TIMEOUT", "10s");
  cfg.TaskEngine.TLS = TextOr(lookup, "TASK_ENGINE_TLS", std::string(kDefaultEngineTLS));
  cfg.TaskEngine.CAFile = TextOr(lookup, "TASK_ENGINE_CA_FILE", "");
  cfg.TaskEngine.ClientCert = TextOr(lookup, "TASK_ENGINE_CLIENT_CERT", "");
  cfg.TaskEngine.ClientKey = TextOr(lookup, "TASK_ENGINE_CLIENT_KEY", "");
  cfg.TaskEngine.ServerName = TextOr(lookup, "TASK_ENGINE_SERVER_NAME", "");

  cfg.Ollama.URL = TextOr(lookup, "OLLAMA_URL", std::string(kDefaultOllamaURL));
  cfg.Ollama.APIKey = TextOr(lookup, "OLLAMA_API_KEY", "");
  cfg.Ollama.Timeout = DurationOf(lookup, "OLLAMA_TIMEOUT");
  cfg.Ollama.Enabled = OptionalFlagOf(lookup, "OLLAMA_ENABLED", true);
  cfg.Ollama.ListTimeout = IntervalOf(lookup, "OLLAMA_LIST_TIMEOUT", "30s");

  cfg.Zelvo.URL = TextOr(lookup, "ZELVO_URL", std::string(kDefaultZelvoURL));
  cfg.Zelvo.APIKey = TextOr(lookup, "ZELVO_API_KEY", "");
  cfg.Zelvo.Timeout = DurationOf(lookup, "ZELVO_TIMEOUT");
  cfg.Zelvo.Models = ListOf(lookup, "ZELVO_MODELS");
  cfg.Zelvo.Enabled = OptionalFlagOf(lookup, "ZELVO_ENABLED", !cfg.Zelvo.Models.empty());
  if (cfg.Zelvo.Enabled && cfg.Zelvo.Models.empty()) cfg.Zelvo.Models = {"zelvo"};

  cfg.VLLM.URL = TextOr(lookup, "VLLM_URL", std::string(kDefaultVLLMURL));
  cfg.VLLM.APIKey = TextOr(lookup, "VLLM_API_KEY", "");
  cfg.VLLM.Timeout = DurationOf(lookup, "VLLM_TIMEOUT");
  cfg.VLLM.Models = ListOf(lookup, "VLLM_MODELS");
  cfg.VLLM.Enabled = OptionalFlagOf(lookup, "VLLM_ENABLED", !cfg.VLLM.Models.empty());
  cfg.VLLM.UpstreamModel = TextOr(lookup, "VLLM_UPSTREAM_MODEL", "");
  cfg.VLLM.DisableThinking = OptionalFlagOf(lookup, "VLLM_DISABLE_THINKING", false);
  if (cfg.VLLM.Enabled && cfg.VLLM.Models.empty()) cfg.VLLM.Models = {"vllm"};

  cfg.OpenRouter.APIKey = TextOr(lookup, "OPENROUTER_API_KEY", "");
  cfg.OpenRouter.Timeout = DurationOf(lookup, "OPENROUTER_TIMEOUT");
  cfg.OpenRouter.BaseURL =
      TextOr(lookup, "OPENROUTER_BASE_URL", std::string(kDefaultOpenRouterURL));

  cfg.Providers.Mappings = BuildMappings(lookup);

  cfg.Client.Name = TextOr(lookup, "CLIENT_NAME", std::string(kDefaultClientName));
  cfg.Client.Tags = ListOf(lookup, "CLIENT_TAGS");
  cfg.Client.ParallelWorkers = ParallelWorkersOf(lookup);
  const std::optional<std::string> available = Lookup(lookup, "AVAILABLE_MODELS");
  if (available) cfg.Client.AvailableModels = ReadList(*available);
  cfg.Client.E2EEPrivateKeyPath = TextOr(lookup, "E2EE_PRIVATE_KEY_PATH", "");
  cfg.Client.E2EEKeyID = TextOr(lookup, "E2EE_KEY_ID", "");

  cfg.Operations.MetricsAddr = TextOr(lookup, "METRICS_ADDR", "");
  cfg.Operations.ShutdownGrace = DurationOf(lookup, "SHUTDOWN_GRACE", "0s (no drain)");
  cfg.Operations.ProviderStatusInterval = IntervalOf(lookup, "PROVIDER_STATUS_INTERVAL", "1m");
  cfg.Operations.LogLevel = LogLevelOf(lookup, /*warn=*/true);

  LogLoaded(cfg, available);
  return cfg;
}

Config Load() { return LoadFrom(ProcessVariable); }

base::LogLevel LoadLogLevel() { return LogLevelOf(ProcessVariable, /*warn=*/false); }

}  // namespace vantor::config
