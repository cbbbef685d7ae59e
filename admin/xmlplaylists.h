#pragma once
// The playlist operations of the XML API over the playlist manager: list the
// registry, read one playlist, register or upload one, remove one. A playlist
// file that the interface registers or deletes lies inside the priority
// playlist folder or its archive folder (options "playlists" and "archive"),
// by its real path: no "..", no symbolic link leads out.

#include "admin/xmlcommon.h"

#include <string>
#include <vector>

void xmlListPlaylists(const apiServices& services, const apiParams& params, std::string& body);
void xmlPlaylistData(const apiServices& services, const apiParams& params, std::string& body);
void xmlAddPlaylist(const apiServices& services, const apiParams& params, std::string& body);
void xmlDeletePlaylist(const apiServices& services, const apiParams& params, std::string& body);

// The real path of `path` when it resolves inside one of the folders (by
// their real paths); empty otherwise. A path that does not exist is taken by
// its folder's real path and its own name. Folders that are empty or do not
// exist count for nothing.
std::string xmlPathInside(const std::string& path, const std::vector<std::string>& folders);
