// vernakd, the vernak log receiver: options, then the receiving loop.
#include <span>

#include "receiver/options.h"
#include "receiver/receiver.h"
#include "transport/platform.h"

// Maps the command line to an exit status: ParseOptions fills the options and yields one of four
// outcomes, and Run alone goes on to RunReceiver, whose result becomes the status. Help and
// version text go to standard output and give 1 if that write fails; a bad command line gives 2.
int main(int argc, char** argv) {
    static ReceiverOptions options;
    LineBuffer message;
    const std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
    switch (ParseOptions(arguments, &options, &message)) {
    case OptionsOutcome::Help: {
        const std::string_view parts[] = {kUsage};
        return gPlatform.write_stream(Stream::Output, std::span<const std::string_view>(parts)) ? 0
                                                                                                : 1;
    }
    case OptionsOutcome::Version: {
        const std::string_view parts[] = {"vernakd " VERNAK_VERSION "\n"};
        return gPlatform.write_stream(Stream::Output, std::span<const std::string_view>(parts)) ? 0
                                                                                                : 1;
    }
    case OptionsOutcome::Bad: {
        // The message comes without a line end, so one is added before the usage.
        const std::string_view parts[] = {"vernakd: ", message.View(), "\n", kUsage};
        gPlatform.write_stream(Stream::Error, std::span<const std::string_view>(parts));
        return 2;
    }
    case OptionsOutcome::Run:
        break;
    }
    return RunReceiver(options);
}
