#pragma once

#include <string_view>

// The web remote's files, built into the program so it serves them without touching the disk.
struct WebAsset
{
    std::string_view path;        // "/index.html"
    std::string_view contentType; // "text/html; charset=utf-8"
    std::string_view body;
    std::string_view gzipped; // the body compressed with gzip, or empty where that would not be smaller
};

// The file served at `path` ("/" is "/index.html"), or nothing.
const WebAsset* findWebAsset(std::string_view path);
