// Constructors of the records handed between the configuration and its users.

#include "config/config.h"

// Copies the given values into the records unchanged, while a djMapInfo made without arguments
// starts with the built-in DJ password.
config::streamConfig::streamConfig(unsigned long streamId, int basePort, const uniString::utf8& sourcePassword,
                                   broadcastProtocol_t code, const uniString::utf8& streamAuth,
                                   const uniString::utf8& sourceAddress)
    : id(streamId), port(basePort), password(sourcePassword), protocol(code), auth(streamAuth), server(sourceAddress)
{
}

djMapInfo::djMapInfo() : password(config::builtInDjPassword()) {}

// An empty pass stays empty here; the built-in password does not stand in for it.
djMapInfo::djMapInfo(int prio, const uniString::utf8& name, const uniString::utf8& pass)
    : priority(prio), login(name), password(pass)
{
}
