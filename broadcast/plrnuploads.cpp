/*
 * Sends intro and backup files to the server over the connection that carries the audio. Requests
 * enter m_specialFileQueue under m_specialFileLock; the sending side announces the front one with
 * a begin frame, waits for the server's reply and then sends the data, one frame a turn. An entry
 * that has gone out moves to m_transferredFiles, from where requeueTransferredFiles() can put it
 * back; a failed one is deleted. An m_uploadPosition of -1 means that no upload is open.
 */
#include "broadcast/plrnbroadcaster.h"

#include "broadcast/plrnnegotiation.h"
#include "core/log.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

std::string errorNumber() { return std::to_string(errno); }

} // namespace

// The word goes into the begin frame as well as the log, so the server sees it. An unknown type
// throws, and startSpecialFile() then drops the entry.
std::string plrn2Broadcaster::specialFileTypeName(serverFile_t type)
{
    if (type == specialFileConverter::intro) return "intro";
    if (type == specialFileConverter::backup) return "backup";
    throw std::runtime_error("Unknown special file type " + std::to_string(static_cast<int>(type)));
}

void plrn2Broadcaster::relaySpecialFile(specialFileHandle file, serverFile_t type)
{
    if (!m_version21) throw std::runtime_error("Pelorin 2.0 does not support special file relays");
    // A queue entry without a file means a clear, so a handle without one must not get in here: it
    // would remove the server's file instead of replacing it.
    if (!file.file() || file.path().empty()) {
        logWarning(m_logPrefix + "relaySpecialFile() got null file handle or empty name");
        return;
    }
    stackLock l(m_specialFileLock);
    m_specialFileQueue.push_back(specialFileEntry_t{std::move(file), type});
}

void plrn2Broadcaster::clearSpecialFile(serverFile_t type)
{
    if (!m_version21) throw std::runtime_error("Pelorin 2.0 does not support special file relays");
    stackLock l(m_specialFileLock);
    // The null handle marks a clear. It queues behind earlier requests, so a file relayed before
    // it is still sent first.
    m_specialFileQueue.push_back(specialFileEntry_t{specialFileHandle(nullptr, uniString::utf8()), type});
}

// Takes entries already moved out of the queue or the map, so no other thread waits for the lock
// while files are closed. Clear requests have no path and are not logged.
void plrn2Broadcaster::disposeSpecialFiles(std::vector<specialFileEntry_t>& entries)
{
    const bool dbg = !entries.empty() && debug();
    for (specialFileEntry_t& e : entries)
        if (dbg && !e.file.path().empty()) logDebug(m_logPrefix + "Deleting temp file " + e.file.path());
    entries.clear(); // closes and deletes, outside the lock
}

// Tells whether a file frame could go out, without using up a turn as specialFileCheck() does. An
// open upload is work by itself, whatever the queue holds.
bool plrn2Broadcaster::specialFileWorkWaiting()
{
    if (!m_version21 || m_awaiting != awaited_t::none) return false;
    if (m_uploadPosition != -1) return true;
    stackLock l(m_specialFileLock);
    return !m_specialFileQueue.empty();
}

bool plrn2Broadcaster::specialFileCheck()
{
    // The flag flips on each call, so at most every second call yields a file frame and audio can
    // have the passes between.
    const bool turn = m_specialFileTurn;
    m_specialFileTurn = !turn;
    // While a file reply is awaited, the stream goes on without file frames.
    if (!turn || m_awaiting != awaited_t::none) return false;
    return m_uploadPosition == -1 ? startSpecialFile() : sendSpecialFileData();
}

bool plrn2Broadcaster::startSpecialFile()
{
    FILE* file = nullptr;
    uniString::utf8 name;
    serverFile_t kind;
    {
        stackLock l(m_specialFileLock);
        if (m_specialFileQueue.empty()) return false;
        file = m_specialFileQueue.front().file.file();
        name = m_specialFileQueue.front().file.path();
        kind = m_specialFileQueue.front().kind;
    }
    try {
        const std::string word = specialFileTypeName(kind);
        // For an intro, a clear goes out as intro:0 and a file of 40000 bytes as intro:40000. An
        // empty file is refused below because its length would read as a clear.
        if (!file) {
            clearSendBuffer();
            writeStringPacket(word + ":0", plrnMsg::FILETRANSFERBEGIN);
            expectFileReply(awaited_t::clear, kind);
            logInfo(m_logPrefix + "Clearing " + word + " file from server.");
            // No data follows a clear, so its entry leaves the queue before the reply comes.
            finishFrontSpecialFile();
            return true;
        }
        // Only this thread removes the front entry, so its file is read without the lock.
        if (std::fflush(file) != 0)
            throw std::runtime_error("Attempt to flush file " + name.hideAsString() + " caused and error " +
                                     errorNumber());
        if (std::fseek(file, 0, SEEK_END) != 0)
            throw std::runtime_error("Attempt to seek file " + name.hideAsString() + " to the end caused an error " +
                                     errorNumber());
        const long length = std::ftell(file);
        if (length == -1)
            throw std::runtime_error("Attempt to get file length for file " + name.hideAsString() +
                                     " failed with error " + errorNumber());
        if (length == 0) throw std::runtime_error("Length of file " + name.hideAsString() + " is zero");
        if (std::fseek(file, 0, SEEK_SET) != 0)
            throw std::runtime_error("Attempt to seek file " + name.hideAsString() +
                                     " to the beginning caused an error " + errorNumber());
        clearSendBuffer();
        writeStringPacket(word + ":" + std::to_string(length), plrnMsg::FILETRANSFERBEGIN);
        m_uploadPosition = 0;
        m_uploadLength = length;
        expectFileReply(awaited_t::upload, kind);
        logInfo(m_logPrefix + "Transfering " + word + " file to server. Length=" + std::to_string(length));
        return true;
    } catch (const std::exception& e) {
        // Nothing of this request has gone out yet.
        clearSendBuffer();
        dropFrontSpecialFile();
        logError(uniString::utf8("[PLRN2] ") + "specialFileCheck" + " " + e.what());
        return false;
    }
}

bool plrn2Broadcaster::sendSpecialFileData()
{
    FILE* file = nullptr;
    uniString::utf8 name;
    serverFile_t kind;
    {
        stackLock l(m_specialFileLock);
        if (m_specialFileQueue.empty() || m_specialFileQueue.front().isClear()) {
            m_uploadPosition = m_uploadLength = -1;
            logError(uniString::utf8("[PLRN2] ") + "specialFileCheck" + " " + "specialFileCheck" +
                     " Fatal internal error, somehow the special file queue got cleared mid-file");
            return false;
        }
        file = m_specialFileQueue.front().file.file();
        name = m_specialFileQueue.front().file.path();
        kind = m_specialFileQueue.front().kind;
    }
    // The last frame takes what is left: with a payload limit of 16000, a file of 40000 bytes goes
    // as 16000, 16000 and 8000.
    const size_t n = static_cast<size_t>(std::min<long>(m_maxPayload, m_uploadLength - m_uploadPosition));
    std::string data(n, '\0');
    if (std::fread(data.data(), 1, n, file) < n) {
        // The server holds part of the file: only a dropped connection makes it forget that part.
        dropFrontSpecialFile();
        throw std::runtime_error("specialFileCheck I/O error reading from file " + name.hideAsString());
    }
    clearSendBuffer();
    writeStringPacket(data, plrnMsg::FILETRANSFERDATA);
    m_uploadPosition += static_cast<long>(n);
    if (m_uploadPosition == m_uploadLength) {
        logInfo(m_logPrefix + specialFileTypeName(kind) + " succesfully transfered to server");
        finishFrontSpecialFile();
    }
    return true;
}

void plrn2Broadcaster::expectFileReply(awaited_t what, serverFile_t kind)
{
    m_awaiting = what;
    m_awaitedKind = kind;
    m_fileReplyDeadline = scaledSteadyMs() + m_timeouts.fileReply;
}

void plrn2Broadcaster::serviceFileReplies()
{
    while (readingReplies()) {
        const size_t need = m_reader.need(); // a malformed frame drops the connection
        if (need == 0) {
            handleFileReply();
            m_reader.reset();
            continue;
        }
        if (!receiveSome(need)) break;
    }
    // Checked only after the replies at hand have been read, so one that is already there still
    // counts when the deadline has just passed.
    if (m_awaiting != awaited_t::none && scaledSteadyMs() >= m_fileReplyDeadline) {
        logError(m_logPrefix + "No file transfer response from server in time");
        failAwaitedRequest();
        // Its reply may still come; it must not pass for the reply to the next request.
        ++m_repliesOwed;
    }
}

void plrn2Broadcaster::handleFileReply()
{
    // Replies are matched by order alone: if a clear timed out and an upload was begun since, the
    // first reply settles the clear and the second answers the upload.
    if (m_repliesOwed > 0) {
        --m_repliesOwed;
        logWarning(m_logPrefix + "Late file transfer response ignored");
        return;
    }
    try {
        plrnCheckReply(plrnReply::fileTransfer, m_reader.data(), m_reader.size(), m_logPrefix);
        m_awaiting = awaited_t::none; // an upload's data frames follow on the coming passes
    } catch (const std::exception& e) {
        logError(uniString::utf8("[PLRN2] ") + e.what());
        failAwaitedRequest();
    }
}

void plrn2Broadcaster::failAwaitedRequest()
{
    const awaited_t what = m_awaiting;
    m_awaiting = awaited_t::none;
    // While its reply is awaited, an upload is still at the front of the queue, so this removes
    // the right entry.
    if (what == awaited_t::upload) {
        dropFrontSpecialFile();
        return;
    }
    if (what != awaited_t::clear) return;
    // The clear has already left the queue: it alone goes, not what waits behind it.
    std::vector<specialFileEntry_t> gone;
    {
        stackLock l(m_specialFileLock);
        const auto it = m_transferredFiles.find(m_awaitedKind);
        // Erasing the failed clear keeps requeueTransferredFiles() from sending it again.
        if (it != m_transferredFiles.end() && it->second.isClear()) {
            gone.push_back(std::move(it->second));
            m_transferredFiles.erase(it);
        }
    }
    disposeSpecialFiles(gone);
}

void plrn2Broadcaster::finishFrontSpecialFile()
{
    std::vector<specialFileEntry_t> replaced;
    {
        stackLock l(m_specialFileLock);
        if (!m_specialFileQueue.empty()) {
            specialFileEntry_t& front = m_specialFileQueue.front();
            const auto it = m_transferredFiles.find(front.kind);
            // The map keeps one entry per kind. emplace() does not replace an existing key, so the
            // older entry has to come out first.
            if (it != m_transferredFiles.end()) {
                replaced.push_back(std::move(it->second));
                m_transferredFiles.erase(it);
            }
            const serverFile_t kind = front.kind;
            m_transferredFiles.emplace(kind, std::move(front));
            m_specialFileQueue.pop_front();
        }
    }
    m_uploadPosition = m_uploadLength = -1;
    disposeSpecialFiles(replaced);
}

// Unlike finishFrontSpecialFile(), this keeps nothing for a later requeue: the file is deleted and
// not tried again.
void plrn2Broadcaster::dropFrontSpecialFile()
{
    std::vector<specialFileEntry_t> gone;
    {
        stackLock l(m_specialFileLock);
        if (!m_specialFileQueue.empty()) {
            gone.push_back(std::move(m_specialFileQueue.front()));
            m_specialFileQueue.pop_front();
        }
    }
    m_uploadPosition = m_uploadLength = -1;
    disposeSpecialFiles(gone);
}

// Puts what was sent back in front of what still waits. With X queued and both kinds transferred,
// the queue becomes intro, backup, X, so a newer file of the same kind goes last and replaces the
// older one. An upload that was cut off is still queued and starts again from its first byte.
void plrn2Broadcaster::requeueTransferredFiles()
{
    {
        stackLock l(m_specialFileLock);
        // Backup first, then intro in front of it: the queue starts intro, backup.
        for (serverFile_t kind : {specialFileConverter::backup, specialFileConverter::intro}) {
            const auto it = m_transferredFiles.find(kind);
            if (it == m_transferredFiles.end()) continue;
            m_specialFileQueue.push_front(std::move(it->second));
            m_transferredFiles.erase(it);
        }
    }
    m_uploadPosition = m_uploadLength = -1;
    m_awaiting = awaited_t::none;
    m_repliesOwed = 0;
}
