#pragma once
// The help the program prints, as every build of it must print it.
namespace ql_test {

inline constexpr const char* kRootHelp =
    "Quenlore Agent: the journey runner\n"
    "\n"
    "Usage: quenlore-agent <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  run        Run the runner service: enroll, check in, run journeys, post results\n"
    "  journey    Journeys\n"
    "  explore    Lend this computer as your exploration runner until stopped (Ctrl-C)\n"
    "  desktop    What desktop journeys can drive, seen from this session (Windows)\n"
    "  install    Windows: install (or upgrade) the runner as a service\n"
    "  uninstall  Windows: remove the service\n"
    "  help       Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

inline constexpr const char* kJourneyRunHelp =
    "Run a Journey file once, locally, without enrollment or server\n"
    "\n"
    "Usage: quenlore-agent journey run [OPTIONS] <FILE>\n"
    "\n"
    "Arguments:\n"
    "  <FILE>\n"
    "\n"
    "Options:\n"
    "      --out <OUT>            Write result.json and full evidence per step here\n"
    "      --headed               Show the browser window\n"
    "      --step <STEP>          Stop after this step\n"
    "      --chromium <CHROMIUM>  Chromium executable; auto-detected when unset "
    "[env: QUENLORE_CHROMIUM=/opt/c]\n"
    "      --no-sandbox           Pass --no-sandbox to Chromium [env: QUENLORE_NO_SANDBOX=]\n"
    "      --secrets <SECRETS>    Secret values by name (TOML, name = \"value\"); else "
    "QUENLORE_SECRET_<NAME>\n"
    "  -h, --help                 Print help\n";

}  // namespace ql_test
