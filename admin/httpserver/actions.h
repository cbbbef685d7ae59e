#pragma once
// The URL table of a listener: what the connection does for each path. Paths
// are compared whole, byte for byte, without the query and without decoding.
// Thread-safe: URLs may be registered while the server thread serves them.

#include "admin/httpserver/requestentry.h"
#include "admin/httpserver/timeslicer.h"
#include "core/sync.h"

#include <cstdint>
#include <map>
#include <string>

class httpServer_Actions {
public:
    struct action {
        enum action_t { none = 0, eventDriven = 1, boolCallback = 2, file = 3, literal = 4, socketCallback = 5 };
        // Fills the entry's response; true once the reply is ready.
        using callback_t = bool (*)(refPtr<httpServer_RequestEntry>);
        // Takes over the connected socket, still non-blocking.
        using socketCallback_t = void (*)(refPtr<httpServer_RequestEntry>, int);

        action() = default;
        // file (data: the file name) or literal (data: the body).
        action(action_t type, const std::string& contentType, const std::string& data)
            : m_type(type), m_contentType(contentType), m_data(data)
        {
        }
        action(socketCallback_t cb, void* userData) : m_type(socketCallback), m_socketCallback(cb), m_userData(userData) {}
        action(callback_t cb, void* userData) : m_type(boolCallback), m_callback(cb), m_userData(userData) {}
        explicit action(void* userData) : m_type(eventDriven), m_userData(userData) {}

        action_t m_type = none;
        callback_t m_callback = nullptr;
        socketCallback_t m_socketCallback = nullptr;
        std::string m_contentType;
        std::string m_data;
        void* m_userData = nullptr; // eventDriven: the integer tag
    };

    httpServer_Actions() = default;
    httpServer_Actions(const httpServer_Actions&) = delete;
    httpServer_Actions& operator=(const httpServer_Actions&) = delete;

    // A later action for the same path replaces the earlier one.
    void addAction(const std::string& path, const action& a);
    void removePath(const std::string& path);
    // Type none when the path is absent; the caller falls back to the default.
    action findAction(const std::string& path) const;
    action getDefaultAction() const;
    void setDefaultAction(const action& a);

private:
    mutable OVN_namespace::mutex m_lock; // guards both members below
    std::map<std::string, action> m_actions;
    action m_defaultAction;
};

// The event-driven tag as the entry's user data, and back.
inline void* tagAsUserData(int tag) { return reinterpret_cast<void*>(static_cast<intptr_t>(tag)); }
inline int userDataAsTag(void* userData) { return static_cast<int>(reinterpret_cast<intptr_t>(userData)); }
