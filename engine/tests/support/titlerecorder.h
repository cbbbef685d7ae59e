#pragma once
// A current-source provider for the tests of whatever hands titles on: the
// current source is what the test sets, and every posted title, restore and
// forgotten source is kept in order, from any thread.

#include "engine/sources.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

class titleRecorder : public currentSourceProvider {
public:
    struct post {
        metadataSink::metaEntry entry;
        std::string title; // the entry's title as text
        source_t source;
        bool crossfade;
    };
    struct restore {
        source_t source;
        bool crossfade;
        bool force;
    };

    explicit titleRecorder(source_t current = source_t::S_DISK()) : m_current(std::move(current)) {}

    source_t which() override
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_current;
    }
    void set(const source_t& current)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_current = current;
    }
    void distributeMetadata(const metadataSink::metaEntry& entry, const source_t& source, bool crossfade) override
    {
        post p{entry, entry.title.hideAsString(), source, crossfade};
        std::function<void(const post&)> hook;
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_posts.push_back(p);
            hook = m_onPost;
        }
        if (hook) hook(p);
    }
    void restoreLastMetadata(const source_t& source, bool crossfade, bool force) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_restores.push_back({source, crossfade, force});
    }
    void clearLastMetadata(const source_t& source) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_forgotten.push_back(source);
    }

    // Called on the posting thread after each post is kept, outside the lock.
    void onPost(std::function<void(const post&)> hook)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_onPost = std::move(hook);
    }

    std::vector<post> posts() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_posts;
    }
    size_t postCount() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_posts.size();
    }
    // The posts kept so far, which are then forgotten.
    std::vector<post> take()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return std::exchange(m_posts, {});
    }
    std::vector<restore> restores() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_restores;
    }
    std::vector<source_t> forgotten() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_forgotten;
    }

private:
    mutable std::mutex m_lock;
    source_t m_current;
    std::vector<post> m_posts;
    std::vector<restore> m_restores;
    std::vector<source_t> m_forgotten;
    std::function<void(const post&)> m_onPost;
};

} // namespace fakes
