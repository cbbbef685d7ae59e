// Interactive choice of a configuration file in the working folder, for a
// daemon started in the foreground without a usable file.

#include "config/config.h"

#include "core/fileutil.h"
#include "core/logger.h"
#include "core/shell.h"
#include "core/stringutil.h"

#include <algorithm>
#include <iostream>

namespace {

// Lists the .conf files of the working folder, reads an answer from a stream and loads the file
// chosen. Answers are single digits, 0 to 9, so ten is the most that can be offered; the notice in
// showChoices spells out the same number. Output goes through a log function that the caller can
// replace.
constexpr size_t maxShown = 10;

void logToService(bool error, const uniString::utf8& text)
{
    const auto m = error ? OVN_logger::message::makeError(text) : OVN_logger::message::makeInfo(text);
    // The operator must see the question even before a logger runs.
    if (globalLogger)
        globalLogger->postMessage(m);
    else
        OVN_logger::writeToConsole(m);
}

void showChoices(const std::vector<std::string>& files, config::chooserLog_t log)
{
    log(false, "");
    log(false, "[CONFIG] Choose one of the detected config file(s) to load or");
    log(false, "[CONFIG] enter `x' to close this instance of the Drovalisk:");
    log(false, "[CONFIG] Note: Press `Enter' after choosing the config file.");
    if (files.size() > maxShown) log(false, "[CONFIG]       Only the first 10 config files detected will be shown.");
    log(false, "");
    // The number shown is the index into files, which chooseConfigFile uses on the same vector.
    for (size_t i = 0; i < std::min(files.size(), maxShown); ++i) {
        const std::string& name = files[i];
        // The leading "./" is dropped for display only; load gets the name as listed.
        log(false, "[CONFIG]  [" + stringUtil::tos(i) + "]  :  " + (name.starts_with("./") ? name.substr(2) : name));
    }
    log(false, "");
}

} // namespace

bool config::chooseConfigFile() { return chooseConfigFile(std::cin, &logToService); }

// Returns what load returns, so a file that fails to load ends the choice without a second
// question. Daemon mode, no files, an "x" and the end of input all give false.
bool config::chooseConfigFile(std::istream& in, chooserLog_t log)
{
    if (daemonMode) return false;
    const std::vector<std::string> files = fileUtil::directoryListing(std::string("./*.conf"));
    if (files.empty()) {
        log(true, "[CONFIG] Aborting as no config files (*.conf) could be found.");
        return false;
    }
    showChoices(files, log);
    const size_t choices = std::min(files.size(), maxShown);
    std::string word;
    // Reading by word skips blank lines and leaves at least one character, so word[0] exists.
    while (in >> word) {
        const char first = word[0];
        if (first == 'x') {
            log(true, "[CONFIG] Aborting at user request.");
            return false;
        }
        // With three files, "2" loads files[2], while "3" falls through to the message and the
        // next word is read.
        if (stringUtil::safe_is_digit(first) && static_cast<size_t>(first - '0') < choices)
            return load(files[static_cast<size_t>(first - '0')]);
        log(false, "[CONFIG] You have entered an invalid option. Please enter a number matching the config file "
                   "required.");
    }
    return false; // standard input ended
}
