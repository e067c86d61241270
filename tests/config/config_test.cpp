/*
 * Checks how text settings become a Config: first the small readers that turn one string into a
 * list, number, flag, level or duration, then a whole load, and last the load from the real
 * process environment. The whole-load tests pass a map of variables to LoadEnv, which runs
 * LoadFrom with a lookup into that map and hands back the resulting Config together with the log
 * lines, so values and messages are compared from one run. Tests that touch the process
 * environment use a fixture that puts the old values back, since that state is shared by the whole
 * test program.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace vantor::config {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Env = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// Loads from a fixed set of variables and keeps the lines Load logged.
struct Loaded {
  Config cfg;
  Lines log;
};

// The lookup answers from the map alone, so the machine's own variables do not reach it. A name
// missing from the map is answered with nullopt and a name mapped to "" with an empty string,
// which lets a test tell unset from set but empty.
Loaded LoadEnv(const Env& env) {
  // Has to exist before LoadFrom runs, or the lines logged during the load would not be in it.
  base::LogCapture capture;
  Config cfg = LoadFrom([&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  return {std::move(cfg), capture.Lines()};
}

// Every fixed variable name that Load reads.
// clang-format off
const std::vector<std::string> kFixedNames = {
    "TASK_ENGINE_URL", "TASK_ENGINE_GRPC_ADDR", "AUTH_TOKEN", "OLLAMA_URL", "OLLAMA_API_KEY",
    "OLLAMA_TIMEOUT", "OLLAMA_ENABLED", "ZELVO_URL", "ZELVO_API_KEY", "ZELVO_TIMEOUT",
    "ZELVO_MODELS", "ZELVO_ENABLED", "VLLM_URL", "VLLM_API_KEY", "VLLM_TIMEOUT", "VLLM_MODELS",
    "VLLM_ENABLED", "VLLM_UPSTREAM_MODEL", "VLLM_DISABLE_THINKING", "OPENROUTER_API_KEY",
    "OPENROUTER_TIMEOUT", "OPENROUTER_BASE_URL", "CLIENT_NAME", "CLIENT_TAGS", "PARALLEL_WORKERS", "AVAILABLE_MODELS",
    "E2EE_PRIVATE_KEY_PATH", "E2EE_KEY_ID", "PROVIDER_MODELS", "TASK_ENGINE_TLS",
    "TASK_ENGINE_CA_FILE", "TASK_ENGINE_CLIENT_CERT", "TASK_ENGINE_CLIENT_KEY",
    "TASK_ENGINE_SERVER_NAME", "LOG_LEVEL",
};
// clang-format on

TEST(ConfigReadersTest, List) {
  // Items are split at commas and trimmed at both ends, and those left empty are dropped: "a, ,b"
  // gives a and b, and ",,," gives an empty list. Spaces inside an item stay ("llama 3"), as do
  // order and duplicates ("b,a,b" gives three items).
  const struct {
    std::string in;
    Lines want;
  } cases[] = {
      {"a", {"a"}},
      {"a,b,c", {"a", "b", "c"}},
      {"a, ,b", {"a", "b"}},
      {" , ", {}},
      {",,,", {}},
      {"  x  ,\ty\n", {"x", "y"}},
      {"qwen3:8b, llama 3", {"qwen3:8b", "llama 3"}},
      {"\u00A0m\u3000", {"m"}},  // Unicode spaces are trimmed as well
      {"b,a,b", {"b", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadList(c.in), c.want) << '"' << c.in << '"';
}

// The reader gives 1 for what it cannot parse and for numbers below 1. Blanks around the number
// count as unparseable here (" 8" gives 1), unlike in the list and flag readers, while a single
// leading plus and leading zeros are accepted ("+8" and "08" give 8).
TEST(ConfigReadersTest, Parallelism) {
  // The two long numbers mark separate limits. 99999999999 fits in 64 bits but not in an int, and
  // comes back as INT_MAX; the twenty-digit one does not fit in 64 bits, and comes back as 1 like
  // other unreadable text. The limit of 64 workers is not applied by this reader but during the
  // load.
  const struct {
    std::string in;
    int want;
  } cases[] = {
      // clang-format off
      {"8", 8}, {"1", 1}, {"+8", 8}, {"08", 8}, {"0", 1}, {"-3", 1}, {"abc", 1}, {"8x", 1},
      {" 8", 1}, {"8 ", 1}, {"1.5", 1}, {"+", 1}, {"-", 1}, {"+-3", 1}, {"++3", 1},
      {"99999999999", INT_MAX}, {"99999999999999999999", 1},
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(ReadParallelism(c.in), c.want) << '"' << c.in << '"';
}

// Flag words are matched after trimming and without regard to case, and as whole words: " Yes " is
// true, but "y", "enabled" and "t rue" are not recognised and leave the decision to the caller's
// fallback.
TEST(ConfigReadersTest, OptionalFlag) {
  const struct {
    std::string in;
    std::optional<bool> want;  // nullopt: the fallback applies
  } cases[] = {
      // clang-format off
      {"1", true}, {"true", true}, {"TRUE", true}, {" Yes ", true}, {"on", true},
      {"\tOn\n", true}, {"0", false}, {"false", false}, {"No", false}, {"OFF", false},
      {"", std::nullopt}, {"2", std::nullopt}, {"y", std::nullopt}, {"enabled", std::nullopt},
      {"t rue", std::nullopt},
      // clang-format on
  };
  for (const auto& c : cases) {
    // Both fallbacks are tried for each input. A recognised word has to win over either of them
    // ("0" gives false twice), and an unrecognised one has to follow them ("2" gives false, then
    // true); one fallback alone could not tell the two apart.
    for (bool fallback : {false, true}) {
      EXPECT_EQ(ReadOptionalFlag(c.in, fallback), c.want.value_or(fallback))
          << '"' << c.in << "\" fallback " << fallback;
    }
  }
}

TEST(ConfigReadersTest, LogLevel) {
  using base::LogLevel;
  const struct {
    std::string in;
    std::optional<LogLevel> want;
  } cases[] = {
      // clang-format off
      {"debug", LogLevel::kDebug}, {"DEBUG", LogLevel::kDebug}, {" Info\n", LogLevel::kInfo},
      {"info", LogLevel::kInfo}, {"warn", LogLevel::kWarn}, {"Warning", LogLevel::kWarn},
      {"ERROR", LogLevel::kError}, {"", std::nullopt}, {"loud", std::nullopt},
      {"2", std::nullopt}, {"warnings", std::nullopt}, {"de bug", std::nullopt},
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(ReadLogLevel(c.in), c.want) << '"' << c.in << '"';
}

// A duration needs a unit, so "120" reads as zero, just as "soon" does. Zero is therefore both a
// valid value ("0") and the sign of unreadable text, and the result alone does not say which it
// was.
TEST(ConfigReadersTest, Duration) {
  EXPECT_EQ(ReadDuration("2m"), minutes(2));
  EXPECT_EQ(ReadDuration("1m30s"), seconds(90));
  // Negative values pass through unchanged; settings that need a positive duration are held to
  // that during the load.
  EXPECT_EQ(ReadDuration("-2s"), seconds(-2));
  EXPECT_EQ(ReadDuration("0"), seconds(0));
  EXPECT_EQ(ReadDuration("120"), seconds(0));
  EXPECT_EQ(ReadDuration(" 30s"), seconds(0));
  EXPECT_EQ(ReadDuration("soon"), seconds(0));
}

TEST(ConfigLoadTest, NothingSetGivesDefaults) {
  const Loaded got = LoadEnv({});
  const Config& c = got.cfg;
  EXPECT_EQ(c.TaskEngine.URL, "http://localhost:8081");
  EXPECT_EQ(c.TaskEngine.GRPCAddr, "localhost:9091");
  EXPECT_EQ(c.TaskEngine.AuthToken, "");
  EXPECT_EQ(c.TaskEngine.TLS, "auto");
  EXPECT_EQ(c.TaskEngine.CAFile, "");
  EXPECT_EQ(c.TaskEngine.ServerName, "");
  EXPECT_TRUE(c.Ollama.Enabled);
  EXPECT_EQ(c.Ollama.URL, "http://localhost:11434");
  EXPECT_EQ(c.Ollama.APIKey, "");
  EXPECT_EQ(c.Ollama.Timeout, seconds(0));
  EXPECT_FALSE(c.Zelvo.Enabled);
  EXPECT_EQ(c.Zelvo.URL, "http://127.0.0.1:38473");
  EXPECT_TRUE(c.Zelvo.Models.empty());
  EXPECT_FALSE(c.VLLM.Enabled);
  EXPECT_EQ(c.VLLM.URL, "http://127.0.0.1:8000");
  EXPECT_TRUE(c.VLLM.Models.empty());
  EXPECT_EQ(c.VLLM.UpstreamModel, "");
  EXPECT_FALSE(c.VLLM.DisableThinking);
  EXPECT_EQ(c.OpenRouter.APIKey, "");
  EXPECT_EQ(c.OpenRouter.Timeout, seconds(0));
  EXPECT_EQ(c.OpenRouter.BaseURL, "https://openrouter.ai/api/v1");
  EXPECT_TRUE(c.Providers.Mappings.empty());
  EXPECT_EQ(c.Client.Name, "vantor");
  EXPECT_FALSE(c.Client.Capabilities.has_value());
  EXPECT_TRUE(c.Client.Tags.empty());
  EXPECT_EQ(c.Client.ParallelWorkers, 1);
  EXPECT_TRUE(c.Client.AvailableModels.empty());
  EXPECT_EQ(c.Client.E2EEPrivateKeyPath, "");
  EXPECT_EQ(c.Client.E2EEKeyID, "");
  EXPECT_EQ(c.Operations.LogLevel, base::LogLevel::kInfo);

  // The whole log is compared, so an extra line fails too. Zelvo and VLLM are off here and
  // therefore have no line of their own.
  EXPECT_EQ(got.log, (Lines{"Config: AVAILABLE_MODELS not set, will fetch from Ollama",
                            "Config: CLIENT_NAME=vantor, PARALLEL_WORKERS=1"}));
}

TEST(ConfigLoadTest, EmptyVariablesCountAsUnset) {
  Env empty;
  for (const auto& name : kFixedNames) empty[name] = "";
  for (const auto& row : BuiltinProviders()) {
    for (const char* suffix : {"_BASE_URL", "_API_KEY", "_MODELS", "_TIMEOUT"}) {
      empty["PROVIDER_" + std::string(row.Infix) + suffix] = "";
    }
  }
  const Loaded unset = LoadEnv({});
  const Loaded got = LoadEnv(empty);
  EXPECT_TRUE(got.cfg == unset.cfg);
  // The comparison above would also hold if both loads were wrong in the same way, so one default
  // is checked against its literal value.
  EXPECT_EQ(got.cfg.TaskEngine.GRPCAddr, "localhost:9091");
  EXPECT_EQ(got.log, unset.log);
}

TEST(ConfigLoadTest, EveryVariableReachesItsField) {
  // Values differ from one variable to the next, so that two fields wired to each other's variable
  // fail. None of the enabling switches is set, which leaves Ollama at its default and lets the
  // model lists switch Zelvo and VLLM on.
  const Loaded got = LoadEnv({
      {"TASK_ENGINE_URL", " http://engine:8081 "},  // verbatim, spaces kept
      {"TASK_ENGINE_GRPC_ADDR", "engine:9091"},
      {"AUTH_TOKEN", "tok"},
      {"TASK_ENGINE_TLS", "TRUE"},  // verbatim; the entry point judges it
      {"TASK_ENGINE_CA_FILE", "/etc/engine/ca.pem"},
      {"TASK_ENGINE_CLIENT_CERT", "/etc/engine/node.pem"},
      {"TASK_ENGINE_CLIENT_KEY", "/etc/engine/node.key"},
      {"TASK_ENGINE_SERVER_NAME", "engine.internal"},
      {"OLLAMA_URL", "http://ollama:1"},
      {"OLLAMA_API_KEY", "ok"},
      {"OLLAMA_TIMEOUT", "2m"},
      {"ZELVO_URL", "http://zelvo:2"},
      {"ZELVO_API_KEY", "zk"},
      {"ZELVO_TIMEOUT", "1.5s"},
      {"ZELVO_MODELS", "z1"},
      {"VLLM_URL", "http://vllm:3"},
      {"VLLM_API_KEY", "vk"},
      {"VLLM_TIMEOUT", "1h"},
      {"VLLM_MODELS", "v1,v2"},
      {"VLLM_UPSTREAM_MODEL", "Qwen/Qwen3-8B"},
      {"VLLM_DISABLE_THINKING", "yes"},
      {"OPENROUTER_API_KEY", "rk"},
      {"OPENROUTER_TIMEOUT", "45s"},
      {"OPENROUTER_BASE_URL", "http://gateway:4/api/v1"},
      {"CLIENT_NAME", "node-7"},
      {"CLIENT_TAGS", "gpu, eu"},
      {"PARALLEL_WORKERS", "8"},
      {"AVAILABLE_MODELS", "m1, m2"},
      {"E2EE_PRIVATE_KEY_PATH", "/keys/node.pem"},
      {"E2EE_KEY_ID", "kid-1"},
  });
  const Config& c = got.cfg;
  EXPECT_EQ(c.TaskEngine.URL, " http://engine:8081 ");
  EXPECT_EQ(c.TaskEngine.GRPCAddr, "engine:9091");
  EXPECT_EQ(c.TaskEngine.AuthToken, "tok");
  EXPECT_EQ(c.TaskEngine.TLS, "TRUE");
  EXPECT_EQ(c.TaskEngine.CAFile, "/etc/engine/ca.pem");
  EXPECT_EQ(c.TaskEngine.ClientCert, "/etc/engine/node.pem");
  EXPECT_EQ(c.TaskEngine.ClientKey, "/etc/engine/node.key");
  EXPECT_EQ(c.TaskEngine.ServerName, "engine.internal");
  EXPECT_EQ(c.Ollama.URL, "http://ollama:1");
  EXPECT_EQ(c.Ollama.APIKey, "ok");
  EXPECT_EQ(c.Ollama.Timeout, minutes(2));
  EXPECT_TRUE(c.Ollama.Enabled);
  EXPECT_EQ(c.Zelvo.URL, "http://zelvo:2");
  EXPECT_EQ(c.Zelvo.APIKey, "zk");
  EXPECT_EQ(c.Zelvo.Timeout, std::chrono::milliseconds(1500));
  EXPECT_TRUE(c.Zelvo.Enabled);
  EXPECT_EQ(c.Zelvo.Models, Lines{"z1"});
  EXPECT_EQ(c.VLLM.URL, "http://vllm:3");
  EXPECT_EQ(c.VLLM.APIKey, "vk");
  EXPECT_EQ(c.VLLM.Timeout, std::chrono::hours(1));
  EXPECT_TRUE(c.VLLM.Enabled);
  EXPECT_EQ(c.VLLM.Models, (Lines{"v1", "v2"}));
  EXPECT_EQ(c.VLLM.UpstreamModel, "Qwen/Qwen3-8B");
  EXPECT_TRUE(c.VLLM.DisableThinking);
  EXPECT_EQ(c.OpenRouter.APIKey, "rk");
  EXPECT_EQ(c.OpenRouter.Timeout, seconds(45));
  EXPECT_EQ(c.OpenRouter.BaseURL, "http://gateway:4/api/v1");
  EXPECT_EQ(c.Client.Name, "node-7");
  EXPECT_EQ(c.Client.Tags, (Lines{"gpu", "eu"}));
  EXPECT_EQ(c.Client.ParallelWorkers, 8);
  EXPECT_EQ(c.Client.AvailableModels, (Lines{"m1", "m2"}));
  EXPECT_EQ(c.Client.E2EEPrivateKeyPath, "/keys/node.pem");
  EXPECT_EQ(c.Client.E2EEKeyID, "kid-1");
  EXPECT_FALSE(c.Client.Capabilities.has_value());

  EXPECT_EQ(got.log, (Lines{
                         "Config: AVAILABLE_MODELS env var: \"m1, m2\"",
                         "Config: Parsed AvailableModels: [m1 m2] (count: 2)",
                         "Config: ZELVO_URL=http://zelvo:2, ZELVO_MODELS=[z1]",
                         "Config: VLLM_URL=http://vllm:3, VLLM_MODELS=[v1 v2], "
                         "VLLM_UPSTREAM_MODEL=\"Qwen/Qwen3-8B\", VLLM_DISABLE_THINKING=true",
                         "Config: CLIENT_NAME=node-7, PARALLEL_WORKERS=8",
                     }));
}

TEST(ConfigLoadTest, ParallelWorkersAtLeastOne) {
  for (const auto& [value, want] :
       std::vector<std::pair<std::string, int>>{{"0", 1}, {"-3", 1}, {"abc", 1}, {"8", 8}}) {
    const Loaded got = LoadEnv({{"PARALLEL_WORKERS", value}});
    EXPECT_EQ(got.cfg.Client.ParallelWorkers, want) << value;
    EXPECT_EQ(got.log.back(),
              "Config: CLIENT_NAME=vantor, PARALLEL_WORKERS=" + std::to_string(want));
  }
}

TEST(ConfigLoadTest, OllamaSwitchReadsEveryBooleanWord) {
  const struct {
    std::string value;
    bool enabled;
  } cases[] = {
      {"false", false},  {"False", false}, {"FALSE", false}, {"0", false}, {"no", false},
      {" false", false}, {"off", false},   {"true", true},   {"1", true},  {"maybe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadEnv({{"OLLAMA_ENABLED", c.value}}).cfg.Ollama.Enabled, c.enabled) << c.value;
  }
}

// A setting that is present but cannot be read keeps its fallback and says so
// in one warning naming it, its value and what is used; a readable one says
// nothing.
TEST(ConfigLoadTest, UnreadableSettingsAreSaidOutLoud) {
  // Rows for one kind of setting show both sides of its limit: "90" lacks a unit and warns while
  // "90s" does not, and 500 workers warn while 64 do not. A status interval of "0s" can be read
  // but must be positive, so it warns too, in other words than unreadable text gets.
  const struct {
    std::string name, value;
    std::string warning;  // empty: none
  } cases[] = {
      {"SHUTDOWN_GRACE", "90",
       "WARNING: SHUTDOWN_GRACE=\"90\" is not a duration such as 90s, 5m or 1h30m; using 0s "
       "(no drain)"},
      {"SHUTDOWN_GRACE", "90s", ""},
      {"OLLAMA_TIMEOUT", "10",
       "WARNING: OLLAMA_TIMEOUT=\"10\" is not a duration such as 90s, 5m or 1h30m; using no "
       "time-out"},
      {"PROVIDER_DEEPINFRA_TIMEOUT", "1 m",
       "WARNING: PROVIDER_DEEPINFRA_TIMEOUT=\"1 m\" is not a duration such as 90s, 5m or 1h30m; "
       "using no time-out"},
      {"TASK_ENGINE_KEEPALIVE", "five",
       "WARNING: TASK_ENGINE_KEEPALIVE=\"five\" is not a duration such as 90s, 5m or 1h30m; "
       "using the default (5m)"},
      {"PROVIDER_STATUS_INTERVAL", "0s",
       "WARNING: PROVIDER_STATUS_INTERVAL=\"0s\" is not a positive duration such as 30s or 5m; "
       "using the default (1m)"},
      {"TASK_ENGINE_CONNECT_TIMEOUT", "-1s",
       "WARNING: TASK_ENGINE_CONNECT_TIMEOUT=\"-1s\" is not a positive duration such as 30s or "
       "5m; using the default (10s)"},
      {"OLLAMA_LIST_TIMEOUT", "5s", ""},
      {"PARALLEL_WORKERS", "abc",
       "WARNING: PARALLEL_WORKERS=\"abc\" is not a whole number from 1 to 64; using 1"},
      {"PARALLEL_WORKERS", "0",
       "WARNING: PARALLEL_WORKERS=\"0\" is not a whole number from 1 to 64; using 1"},
      {"PARALLEL_WORKERS", "500",
       "WARNING: PARALLEL_WORKERS=\"500\" is more than the 64 tasks a node runs at once; using "
       "64"},
      {"PARALLEL_WORKERS", "64", ""},
      {"OLLAMA_ENABLED", "maybe",
       "WARNING: OLLAMA_ENABLED=\"maybe\" is not true or false (or 1/0, yes/no, on/off); using "
       "true"},
      {"VLLM_DISABLE_THINKING", "y",
       "WARNING: VLLM_DISABLE_THINKING=\"y\" is not true or false (or 1/0, yes/no, on/off); "
       "using false"},
      {"ZELVO_ENABLED", "Off", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Env env = {{c.name, c.value}};
    // A provider's time-out alone does not make it active, so a key is added to have the row in
    // use when its time-out is read.
    if (c.name.starts_with("PROVIDER_DEEPINFRA")) env["PROVIDER_DEEPINFRA_API_KEY"] = "k";
    const Loaded got = LoadEnv(env);
    // The load also logs its ordinary lines, so the warnings are picked out first. Comparing the
    // whole list then proves that there is exactly one, or none for a readable value.
    Lines warnings;
    for (const auto& line : got.log) {
      if (line.starts_with("WARNING")) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, c.warning.empty() ? Lines{} : Lines{c.warning});
  }
  EXPECT_EQ(LoadEnv({{"PARALLEL_WORKERS", "500"}}).cfg.Client.ParallelWorkers, 64);
  EXPECT_EQ(LoadEnv({{"PROVIDER_STATUS_INTERVAL", "250ms"}}).cfg.Operations.ProviderStatusInterval,
            std::chrono::milliseconds(250));
}

TEST(ConfigLoadTest, VLLMSwitchedOnWithoutModelsServesVllm) {
  const Loaded got = LoadEnv({{"VLLM_ENABLED", " Yes "}});
  EXPECT_TRUE(got.cfg.VLLM.Enabled);
  EXPECT_EQ(got.cfg.VLLM.Models, Lines{"vllm"});
  EXPECT_EQ(got.log[1],
            "Config: VLLM_URL=http://127.0.0.1:8000, VLLM_MODELS=[vllm], VLLM_UPSTREAM_MODEL=\"\", "
            "VLLM_DISABLE_THINKING=false");

  // An unrecognised switch value falls back to "enabled when models are given".
  EXPECT_FALSE(LoadEnv({{"VLLM_ENABLED", "maybe"}}).cfg.VLLM.Enabled);
  EXPECT_TRUE(LoadEnv({{"VLLM_ENABLED", "maybe"}, {"VLLM_MODELS", "v"}}).cfg.VLLM.Enabled);
}

TEST(ConfigLoadTest, ZelvoFollowsItsModelsUnlessSwitched) {
  // Naming models is enough to enable Zelvo while ZELVO_ENABLED is unset. The blank item between
  // the commas is dropped, which leaves a and b.
  const Loaded listed = LoadEnv({{"ZELVO_MODELS", "a, ,b"}});
  EXPECT_TRUE(listed.cfg.Zelvo.Enabled);
  EXPECT_EQ(listed.cfg.Zelvo.Models, (Lines{"a", "b"}));
  EXPECT_EQ(listed.log, (Lines{"Config: AVAILABLE_MODELS not set, will fetch from Ollama",
                               "Config: ZELVO_URL=http://127.0.0.1:38473, ZELVO_MODELS=[a b]",
                               "Config: CLIENT_NAME=vantor, PARALLEL_WORKERS=1"}));

  // An explicit off wins over the list, yet the list is still parsed and kept. The log shrinks
  // from three lines to two, because a disabled Zelvo has no line.
  const Loaded off = LoadEnv({{"ZELVO_MODELS", "a, ,b"}, {"ZELVO_ENABLED", "off"}});
  EXPECT_FALSE(off.cfg.Zelvo.Enabled);
  EXPECT_EQ(off.cfg.Zelvo.Models, (Lines{"a", "b"}));
  EXPECT_EQ(off.log.size(), 2u);

  const Loaded on = LoadEnv({{"ZELVO_ENABLED", "true"}});
  EXPECT_TRUE(on.cfg.Zelvo.Enabled);
  EXPECT_EQ(on.cfg.Zelvo.Models, Lines{"zelvo"});
}

TEST(ConfigLoadTest, AvailableModelsSetButEmptyLogsRawValue) {
  const Loaded got = LoadEnv({{"AVAILABLE_MODELS", " , "}});
  EXPECT_TRUE(got.cfg.Client.AvailableModels.empty());
  EXPECT_EQ(got.log, (Lines{"Config: AVAILABLE_MODELS env var: \" , \"",
                            "Config: Parsed AvailableModels: [] (count: 0)",
                            "Config: CLIENT_NAME=vantor, PARALLEL_WORKERS=1"}));
}

TEST(ConfigLoadTest, LogLevelReadOrInfoWithOneWarning) {
  // The load without variables serves as the yardstick: a readable level must leave its log
  // unchanged, and an unreadable one must add a single line in front of it.
  const Loaded unset = LoadEnv({});
  const Loaded warn = LoadEnv({{"LOG_LEVEL", "Warn"}});
  EXPECT_EQ(warn.cfg.Operations.LogLevel, base::LogLevel::kWarn);
  EXPECT_EQ(warn.log, unset.log);

  const Loaded bad = LoadEnv({{"LOG_LEVEL", "loud"}});
  EXPECT_EQ(bad.cfg.Operations.LogLevel, base::LogLevel::kInfo);
  Lines want = {
      "WARNING: LOG_LEVEL=\"loud\" is not a log level (debug, info, warn, error); using info"};
  want.insert(want.end(), unset.log.begin(), unset.log.end());
  EXPECT_EQ(bad.log, want);
}

// Order is part of what is checked, not just content: where two rows name the same model the later
// one wins, and tests here reach rows by index, such as 8 for grok and 10 for the first g4f row.
TEST(ConfigLoadTest, BuiltinProviderTable) {
  const auto& rows = BuiltinProviders();
  const struct {
    std::string_view name, infix, path;
  } want[] = {
      {"nvidia", "NVIDIA", "/v1"},
      {"deepinfra", "DEEPINFRA", "/v1"},
      {"openrouter", "OPENROUTER", "/api/v1"},
      {"gemini", "GEMINI", "/v1beta/openai"},
      {"xai", "XAI", "/v1"},
      {"together", "TOGETHER", "/v1"},
      {"openai", "OPENAI", "/v1"},
      {"typegpt", "TYPEGPT", "/api"},
      {"grok", "GROK", "/v1"},
      {"apiairforce", "APIAIRFORCE", "/v1"},
      {"g4f-auto", "G4F_AUTO", "/api/auto"},
      {"g4f-groq", "G4F_GROQ", "/api/groq"},
      {"g4f-ollama", "G4F_OLLAMA", "/api/ollama"},
      {"g4f-pollinations", "G4F_POLLINATIONS", "/api/pollinations"},
      {"g4f-nvidia", "G4F_NVIDIA", "/api/nvidia"},
      {"g4f-gemini", "G4F_GEMINI", "/api/gemini"},
      {"g4f-v1", "G4F_V1", "/v1"},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].Name);
    EXPECT_EQ(rows[i].Name, want[i].name);
    EXPECT_EQ(rows[i].Infix, want[i].infix);
    const std::string_view url = rows[i].DefaultBaseURL;
    EXPECT_TRUE(url.starts_with("https://")) << url;
    // The host is followed directly by the row's path.
    const size_t slash = url.find('/', std::string_view("https://").size());
    ASSERT_NE(slash, std::string_view::npos) << url;
    EXPECT_EQ(url.substr(slash), want[i].path);
  }
  // The g4f rows share one gateway host.
  const std::string_view g4f_host = rows[10].DefaultBaseURL.substr(0, 16);
  for (size_t i = 10; i < rows.size(); ++i)
    EXPECT_TRUE(rows[i].DefaultBaseURL.starts_with(g4f_host));
}

TEST(ConfigLoadTest, EachProviderRowReadsItsOwnVariables) {
  // One provider is set up at a time and the whole map is compared, so the test also fails if a
  // second row reacts to the same variables. The key of an entry is the row's name with a colon,
  // for instance "nvidia:".
  for (const auto& row : BuiltinProviders()) {
    const std::string prefix = "PROVIDER_" + std::string(row.Infix);
    const Loaded got = LoadEnv({{prefix + "_API_KEY", "key"}, {prefix + "_TIMEOUT", "9s"}});
    const ProviderMapping want{std::string(row.DefaultBaseURL), "key", seconds(9)};
    EXPECT_EQ(got.cfg.Providers.Mappings,
              (std::map<std::string, ProviderMapping>{{std::string(row.Name) + ":", want}}))
        << row.Name;
  }
}

TEST(ConfigLoadTest, ProviderMappings) {
  const std::string nvidia = "https://integrate.api.nvidia.com/v1";
  const std::string deepinfra = "https://api.deepinfra.com/v1";
  const std::string openai = "https://api.openai.com/v1";
  using Mappings = std::map<std::string, ProviderMapping>;
  // A row becomes active through an API key, a model list or a base URL other than its default.
  // Without models it stores one entry under its name and a colon; with models it stores one entry
  // for each of them instead. PROVIDER_MODELS is applied after the rows and uses a row's settings
  // whether or not that row is active.
  const struct {
    std::string name;
    Env env;
    // In the case with shared models, nvidia stores "shared" first and the later openai row
    // replaces it, so its key is "ok". The openai row also stores "o-only", but the pair
    // o-only:deepinfra then replaces that entry, and the key becomes empty because deepinfra has
    // none.
    Mappings want;
  } cases[] = {
      {"api key alone makes a prefix entry",
       {{"PROVIDER_NVIDIA_API_KEY", "nk"}},
       {{"nvidia:", {nvidia, "nk", seconds(0)}}}},
      {"models replace the prefix entry",
       {{"PROVIDER_NVIDIA_API_KEY", "nk"}, {"PROVIDER_NVIDIA_MODELS", "m1,m2"}},
       {{"m1", {nvidia, "nk", seconds(0)}}, {"m2", {nvidia, "nk", seconds(0)}}}},
      {"models set but empty store nothing", {{"PROVIDER_NVIDIA_MODELS", " , "}}, {}},
      {"base url equal to the default does not activate",
       {{"PROVIDER_DEEPINFRA_BASE_URL", deepinfra}},
       {}},
      {"other base url activates",
       {{"PROVIDER_DEEPINFRA_BASE_URL", "http://127.0.0.1:9/v1"}},
       {{"deepinfra:", {"http://127.0.0.1:9/v1", "", seconds(0)}}}},
      {"time-out alone does not activate", {{"PROVIDER_OPENAI_TIMEOUT", "5s"}}, {}},
      {"invalid time-out gives zero",
       {{"PROVIDER_OPENAI_API_KEY", "ok"}, {"PROVIDER_OPENAI_TIMEOUT", "5"}},
       {{"openai:", {openai, "ok", seconds(0)}}}},
      {"pairs map models to rows and skip the rest",
       {{"PROVIDER_MODELS", "llama-x:openai, y:other, z"}},
       {{"llama-x", {openai, "", seconds(0)}}}},
      {"pairs use the row's variables even when inactive",
       {{"PROVIDER_MODELS", " m : openai ,, "}, {"PROVIDER_OPENAI_TIMEOUT", "5s"}},
       {{"m", {openai, "", seconds(5)}}}},
      {"a model part cannot hold a colon", {{"PROVIDER_MODELS", "qwen3:8b:nvidia"}}, {}},
      {"provider names match case-sensitively", {{"PROVIDER_MODELS", "m:OpenAI"}}, {}},
      {"later rows replace earlier ones, pairs replace all",
       {{"PROVIDER_NVIDIA_MODELS", "shared,n-only"},
        {"PROVIDER_OPENAI_MODELS", "shared,o-only"},
        {"PROVIDER_OPENAI_API_KEY", "ok"},
        {"PROVIDER_MODELS", "o-only:deepinfra"}},
       {{"shared", {openai, "ok", seconds(0)}},
        {"n-only", {nvidia, "", seconds(0)}},
        {"o-only", {deepinfra, "", seconds(0)}}}},
      {"grok and xai keep separate prefixes",
       {{"PROVIDER_XAI_API_KEY", "x"}, {"PROVIDER_GROK_API_KEY", "g"}},
       {{"xai:", {"https://api.x.ai/v1", "x", seconds(0)}},
        {"grok:", {std::string(BuiltinProviders()[8].DefaultBaseURL), "g", seconds(0)}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadEnv(c.env).cfg.Providers.Mappings, c.want) << c.name;
  }
}

TEST(ConfigLoadTest, SecretsAreNeverLogged) {
  // The token and the keys start with "secret-", so one search finds any of them. Zelvo and VLLM
  // are switched on so that their lines are written and searched as well.
  const Env env = {
      {"AUTH_TOKEN", "secret-auth"},
      {"OLLAMA_API_KEY", "secret-ollama"},
      {"ZELVO_API_KEY", "secret-zelvo"},
      {"ZELVO_ENABLED", "1"},
      {"VLLM_API_KEY", "secret-vllm"},
      {"VLLM_ENABLED", "1"},
      {"OPENROUTER_API_KEY", "secret-openrouter"},
      {"PROVIDER_NVIDIA_API_KEY", "secret-nvidia"},
      {"PROVIDER_MODELS", "m:nvidia"},
      {"AVAILABLE_MODELS", "m"},
  };
  const Loaded got = LoadEnv(env);
  // Two lines about AVAILABLE_MODELS and one each for Zelvo, VLLM and the client. Without this
  // count the search could pass on an empty log.
  ASSERT_EQ(got.log.size(), 5u);
  for (const auto& line : got.log) EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
}

// Load() itself reads the process environment.
class ProcessEnvTest : public ::testing::Test {
 protected:
  // Changes a variable for the rest of the test and notes what it was before. The old text is
  // copied into saved_ before setenv runs, because setenv may invalidate the pointer getenv
  // returned.
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void TearDown() override {
    // Undone in reverse, so that a name set several times ends at its first value. With LOG_LEVEL
    // set to debug and then loud, the notes are the original and debug; going forward would leave
    // debug behind.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Name and earlier value in the order of the calls to Set; nullopt means the variable did not
  // exist and is removed again instead of being set to an empty text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProcessEnvTest, LoadReadsTheEnvironment) {
  Set("CLIENT_NAME", "from-process-env");
  Set("TASK_ENGINE_GRPC_ADDR", "");
  Set("PARALLEL_WORKERS", "3");
  base::LogCapture capture;
  const Config c = Load();
  EXPECT_EQ(c.Client.Name, "from-process-env");
  EXPECT_EQ(c.TaskEngine.GRPCAddr, "localhost:9091");
  EXPECT_EQ(c.Client.ParallelWorkers, 3);
  EXPECT_TRUE(capture.Contains("Config: CLIENT_NAME=from-process-env, PARALLEL_WORKERS=3"));
}

// The level is read before anything is logged, and quietly: Load warns of an
// unreadable value once, with the other settings.
TEST_F(ProcessEnvTest, LoadLogLevelReadsTheEnvironmentQuietly) {
  Set("LOG_LEVEL", "debug");
  EXPECT_EQ(LoadLogLevel(), base::LogLevel::kDebug);
  Set("LOG_LEVEL", "loud");
  base::LogCapture capture;
  EXPECT_EQ(LoadLogLevel(), base::LogLevel::kInfo);
  EXPECT_TRUE(capture.Lines().empty());
  Set("LOG_LEVEL", "");
  EXPECT_EQ(LoadLogLevel(), base::LogLevel::kInfo);
}

}  // namespace
}  // namespace vantor::config
