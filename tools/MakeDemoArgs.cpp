/*
 * Reads the arguments once from left to right and builds the request as it goes. The first problem
 * ends the pass with an Error request, so later arguments are not looked at.
 */
#include "tools/MakeDemoArgs.h"

#include <charconv>

namespace chipcrush::tools {

namespace {

// The action keeps its default of Error, so setting the message is enough.
MakeDemoRequest failure(std::string message)
{
    MakeDemoRequest request;
    request.error = std::move(message);
    return request;
}

}  // namespace

MakeDemoRequest parseMakeDemoArgs(std::span<const std::string_view> args)
{
    MakeDemoRequest request;
    bool haveOutput = false;
    bool haveMegabytes = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Help wins over what follows it, but not over an error already met: "a b --help" fails at
        // b.
        if (arg == "-h" || arg == "--help") {
            request.action = MakeDemoRequest::Action::Help;
            return request;
        }
        if (arg == "--megabytes") {
            if (haveMegabytes)
                return failure("--megabytes given twice");
            if (i + 1 == args.size())
                return failure("--megabytes needs a number");
            const std::string_view value = args[++i];
            unsigned n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // Requiring end at the last character rejects "12x", which from_chars alone would read
            // as 12. An empty value or an overflow is caught by ec.
            if (ec != std::errc{} || end != value.data() + value.size() || n < 1 || n > kMaxDemoMegabytes)
                return failure("--megabytes takes a whole number from 1 to 4000, not '" + std::string(value) + "'");
            request.megabytes = n;
            haveMegabytes = true;
            continue;
        }
        // A lone "-" passes this test and becomes the output name.
        if (arg.size() > 1 && arg.front() == '-')
            return failure("unknown option '" + std::string(arg) + "'");
        if (haveOutput)
            return failure("more than one output name");
        if (arg.empty())
            return failure("empty output name");
        request.output = arg;
        haveOutput = true;
    }
    if (!haveOutput)
        return failure("no output name");
    request.action = MakeDemoRequest::Action::Write;
    return request;
}

}  // namespace chipcrush::tools
