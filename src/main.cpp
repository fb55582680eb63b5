// The entry of kestrune-upgrade-test: the command line, the choice of images and the test run
// driver that takes one container per image through the upgrade test.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "concurrency.h"
#include "console.h"
#include "container.h"
#include "error.h"
#include "file_status.h"
#include "images.h"
#include "incus.h"
#include "interrupt.h"
#include "options.h"
#include "paths.h"
#include "random_name.h"
#include "run_record.h"
#include "side_by_side.h"
#include "sweep.h"
#include "transcript_markers.h"

namespace {

// The product: the package that is installed and the service that is checked.
constexpr std::string_view kProduct = "kestrune";

// Deletes a container exactly once: when Run is called, or else when the scope is left, however
// it is left.
class Teardown {
 public:
  explicit Teardown(Container& container) : container_(container) {}
  ~Teardown() {
    if (!done_) IgnoreError(container_.Delete());
  }
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;

  // After a failed test, the container may be kept (Container::DeleteFailed).
  Error Run(bool failed) {
    done_ = true;
    return failed ? container_.DeleteFailed() : container_.Delete();
  }

 private:
  Container& container_;
  bool done_ = false;
};

// The four test steps on a created container.
Error runSteps(Container& container, const std::string& packageFile) {
  const std::string product(kProduct);
  if (Error err = container.Install({product})) return err;
  if (Error err = container.CheckStatus(product, ServiceStart::kStart)) return err;
  if (Error err = container.UploadAndInstall(packageFile, product)) return err;
  // Whatever the package's scripts did, the build that is checked now is the installed one.
  return container.CheckStatus(product, ServiceStart::kRestart);
}

// Whether the container of a failed test is kept for inspection: KESTRUNE_KEEP_FAILED=1.
bool KeepFailed() {
  const char* keep = std::getenv("KESTRUNE_KEEP_FAILED");
  return keep != nullptr && std::string_view(keep) == "1";
}

// The upgrade test of one image in a container named `name`, recorded in `record`.
Error runTest(const std::string& image, const std::string& name, const std::string& packageFile,
              RunRecord& record) {
  if (Error err = Container::CheckNames(image, packageFile)) return err;
  // From here until the container is gone, a signal ends the run only after the teardown.
  interrupt::ContainerScope scope;
  Container container;
  container.Name = name;
  container.Record = &record;
  container.KeepFailed = KeepFailed();
  if (Error err = container.Create(image)) return err;  // a failed Create cleans up itself
  Teardown teardown(container);
  Error err = runSteps(container, packageFile);
  // A container that could not be removed fails a test that had passed.
  Error removal = teardown.Run(static_cast<bool>(err));
  return err ? err : removal;
}

// A remote daemon is reached once before the first image, so that a wrong setting ends the run
// before any test starts.
Error reachRemote() {
  IncusClient client;
  client.SetCancel(interrupt::RunToken());
  if (Error err = client.CheckRemote()) return Error::Wrap("failed to connect to incus", err);
  return Error();
}

// The section of one image: its announcement, its test and its verdict. Tells `named` the name
// of its container once it has one.
Error testImage(const std::string& image, const std::string& packageFile, RunRecord& record,
                const std::function<void(const std::string&)>& named) {
  Print(transcript::StartImageLine(image));
  Result<std::string> name = NewContainerName();
  if (name.ok()) named(*name);
  Error err = name.ok() ? runTest(image, *name, packageFile, record) : name.error();
  if (Error interrupted = interrupt::RunToken().reason()) err = interrupted;
  if (err) {
    Print(transcript::FailLine(image));
    return err;
  }
  Print(transcript::PassLines(image));
  return Error();
}

// Tests `packageFile` on each of `images`, `concurrency` at once; the first failure in list order
// ends the run. First removes what runs that were killed left behind. `removals` gets the lines
// of containers left behind by images whose sections were not shown.
Error launchTests(const std::string& packageFile, const std::vector<std::string>& images,
                  int concurrency, std::string* removals) {
  if (Error err = reachRemote()) return err;
  const std::string records = RecordDirectory();
  if (!records.empty()) SweepKilledRuns(records);
  RunRecord record(records);
  if (concurrency > 1 && images.size() > 1) {
    const ImageTest test = [&](const std::string& image,
                               const std::function<void(const std::string&)>& named) {
      return testImage(image, packageFile, record, named);
    };
    if (Error err = TestSideBySide(images, concurrency, test, removals)) return err;
  } else {
    for (const std::string& image : images) {
      if (Error err = testImage(image, packageFile, record, [](const std::string&) {})) {
        return err;
      }
    }
  }
  Print(transcript::AllPassLine());
  return Error();
}

// Checks the images setting and the package file, chooses the images and runs the tests, at
// `concurrency` images at once.
Error testAction(const Options& options, int concurrency, std::string* removals) {
  // The setting's images replace the built-in ones; a named image leaves it unread.
  std::vector<std::string> setting;
  if (options.image.empty()) {
    Result<std::vector<std::string>> listed = ImagesFromEnvironment();
    if (!listed.ok()) return listed.error();
    setting = std::move(*listed);
  }
  const std::string& packageFile = *options.package;
  if (Error err = StatFile(packageFile)) return Error::Wrap("unknown package file", err);

  if (!options.image.empty()) {
    Print(transcript::HeaderLine(packageFile, options.image));
    return launchTests(packageFile, {options.image}, concurrency, removals);
  }

  Print(transcript::HeaderLine(packageFile));
  const std::string_view extension = Extension(packageFile);
  if (const std::vector<std::string>& images = ImagesFor(extension); !images.empty()) {
    return launchTests(packageFile, setting.empty() ? images : setting, concurrency, removals);
  }
  return Error::New(packageFile + " has unknown package type: " + std::string(extension));
}

// Prints a failure for the user and gives the exit status that goes with it.
int fail(std::string_view message) {
  Print(std::string(message) + "\n");
  return 1;
}

// Shows the help on the topic `args[at]`: the help screen when there is none, the help command's
// own help for "help" or "h". False, showing nothing, for any other topic.
bool ShowHelp(const std::string& app, const std::vector<std::string>& args, size_t at) {
  if (args.size() <= at) {
    Print(HelpScreen(app));
    return true;
  }
  if (IsHelpCommand(args[at])) {
    Print(HelpCommandHelp(app));
    return true;
  }
  return false;
}

int run(const std::vector<std::string>& argv) {
  const std::string app = AppName(argv);
  const std::vector<std::string> arguments(argv.empty() ? argv.end() : argv.begin() + 1,
                                           argv.end());
  const ParseOutcome parsed = ParseOptions(arguments);
  const Options& options = parsed.options;
  const std::vector<std::string>& args = parsed.args;

  if (parsed.error) {
    Print("Incorrect Usage: " + parsed.error.message() + "\n\n");
    Print(HelpScreen(app));
    return fail(parsed.error.message());
  }

  if (options.help) {
    if (ShowHelp(app, args, 0)) return 0;
    return fail("No help topic for '" + args[0] + "'");
  }

  if (!options.package) {
    ShowHelp(app, args, 0);  // an unknown topic shows nothing
    return fail("Required flag \"package\" not set");
  }

  if (!args.empty() && IsHelpCommand(args[0])) {
    if (ShowHelp(app, args, 1)) return 0;
    const std::string message = "No help topic for '" + args[1] + "'\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    return 3;
  }

  if (Error err = IncusClient::CheckSettings()) return fail(err.message());
  Result<int> concurrency = ConcurrencyFromEnvironment();
  if (!concurrency.ok()) return fail(concurrency.error().message());
  std::string removals;
  const Error err = testAction(options, *concurrency, &removals);
  const int status = err ? fail(err.message()) : 0;
  if (!removals.empty()) Print(removals);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  interrupt::Install();
  // Catching here makes sure the stack unwinds, so a container is deleted even when a step
  // ends abnormally.
  try {
    const int status = run(std::vector<std::string>(argv, argv + argc));
    return interrupt::Signal() ? 128 + interrupt::Signal() : status;
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return fail("internal error");
  }
}
