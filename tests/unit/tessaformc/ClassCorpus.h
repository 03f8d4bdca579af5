#pragma once

// Real class files for the class-file tests and benchmark: the classes of a
// JDK's modules (extracted once per build tree with the JDK's jimage tool)
// and the classes inside jar files. Header-only so the benchmark can use it.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tessaform_test {

struct ClassBytes {
    std::string name;
    std::vector<uint8_t> bytes;
};

inline bool readWholeFile(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    out.resize(size_t(size));
    return size == 0 || bool(in.read(reinterpret_cast<char*>(out.data()), size));
}

// The directory of the extracted modules of the JDK at `javaHome`, extracting
// them on first use into `buildDir`/corpus/`name`; "" when the JDK is missing
// or extraction fails. Extraction goes to a temporary directory first, so a
// half-extracted tree is never used.
inline std::string ensureJdkCorpus(const std::string& javaHome, const std::string& buildDir, const std::string& name) {
    namespace fs = std::filesystem;
    std::string jimage = javaHome + "/bin/jimage";
    std::string modules = javaHome + "/lib/modules";
    std::error_code ec;
    fs::path target = fs::path(buildDir) / "corpus" / name;
    if (fs::is_directory(target, ec)) {
        return target.string();
    }
    if (!fs::exists(jimage, ec) || !fs::exists(modules, ec)) {
        return "";
    }
    fs::create_directories(target.parent_path(), ec);
    // A name of its own, as tests in other processes may extract at the same time.
    std::random_device seed;
    fs::path temp = target.string() + ".tmp" + std::to_string(seed()) + std::to_string(seed());
    std::string command = "'" + jimage + "' extract --dir '" + temp.string() + "' '" + modules + "'";
    if (std::system(command.c_str()) != 0) {
        fs::remove_all(temp, ec);
        return "";
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove_all(temp, ec);  // another process won the race
    }
    return fs::is_directory(target, ec) ? target.string() : "";
}

inline std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return files;
    }
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string p = it->path().string();
        if (!it->is_symlink(ec) && it->is_regular_file(ec) && p.size() > suffix.size() &&
            p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
            files.push_back(p);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

inline bool isModuleDescriptor(const std::string& path) {
    static const std::string kName = "module-info.class";
    return path.size() >= kName.size() && path.compare(path.size() - kName.size(), kName.size(), kName) == 0;
}

// The class files below `dir`, sorted; module descriptors only when asked for
// (they hold constants the library refuses).
inline std::vector<std::string> listClassFiles(const std::string& dir, bool withModuleDescriptors) {
    std::vector<std::string> files = listFiles(dir, ".class");
    if (!withModuleDescriptors) {
        files.erase(std::remove_if(files.begin(), files.end(), isModuleDescriptor), files.end());
    }
    return files;
}

inline uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Calls `visit` with every *.class entry of the zip file at `path` (stored or
// deflated). Answers false when the file is not a readable zip.
inline bool forEachJarClass(const std::string& path, const std::function<void(ClassBytes&)>& visit) {
    std::vector<uint8_t> zip;
    if (!readWholeFile(path, zip) || zip.size() < 22) {
        return false;
    }
    // End of central directory: the last signature within the final 64 KB.
    size_t eocd = std::string::npos;
    size_t lowest = zip.size() > 65557 ? zip.size() - 65557 : 0;
    for (size_t i = zip.size() - 22 + 1; i-- > lowest;) {
        if (le32(&zip[i]) == 0x06054b50) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) {
        return false;
    }
    uint32_t entries = le16(&zip[eocd + 10]);
    size_t cd = le32(&zip[eocd + 16]);
    for (uint32_t n = 0; n < entries; ++n) {
        if (cd + 46 > zip.size() || le32(&zip[cd]) != 0x02014b50) {
            return false;
        }
        uint32_t method = le16(&zip[cd + 10]);
        uint32_t compressed = le32(&zip[cd + 20]);
        uint32_t size = le32(&zip[cd + 24]);
        uint32_t nameLen = le16(&zip[cd + 28]);
        uint32_t extraLen = le16(&zip[cd + 30]);
        uint32_t commentLen = le16(&zip[cd + 32]);
        size_t local = le32(&zip[cd + 42]);
        if (cd + 46 + nameLen > zip.size()) {
            return false;
        }
        std::string name(reinterpret_cast<const char*>(&zip[cd + 46]), nameLen);
        cd += 46 + nameLen + extraLen + commentLen;
        if (name.size() < 7 || name.compare(name.size() - 6, 6, ".class") != 0) {
            continue;
        }
        if (local + 30 > zip.size() || le32(&zip[local]) != 0x04034b50) {
            return false;
        }
        size_t data = local + 30 + le16(&zip[local + 26]) + le16(&zip[local + 28]);
        if (data + compressed > zip.size()) {
            return false;
        }
        ClassBytes cls;
        cls.name = path + "!" + name;
        cls.bytes.resize(size);
        if (method == 0) {
            std::memcpy(cls.bytes.data(), &zip[data], size);
        } else if (method == 8) {
            z_stream zs;
            std::memset(&zs, 0, sizeof zs);
            if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
                return false;
            }
            zs.next_in = const_cast<Bytef*>(&zip[data]);
            zs.avail_in = compressed;
            zs.next_out = cls.bytes.data();
            zs.avail_out = size;
            int rc = inflate(&zs, Z_FINISH);
            inflateEnd(&zs);
            if (rc != Z_STREAM_END || zs.total_out != size) {
                return false;
            }
        } else {
            continue;
        }
        visit(cls);
    }
    return true;
}

// Calls `visit` (bytes, name) with every class file of `files`, then with
// every class of the jars in /usr/share/java (other compilers' code). False
// when one of the files cannot be read.
inline bool forEachCorpusClass(const std::vector<std::string>& files,
                               const std::function<void(const std::vector<uint8_t>&, const std::string&)>& visit) {
    bool read = true;
    for (const std::string& file : files) {
        std::vector<uint8_t> bytes;
        if (!readWholeFile(file, bytes)) {
            read = false;
            continue;
        }
        visit(bytes, file);
    }
    for (const std::string& jar : listFiles("/usr/share/java", ".jar")) {
        forEachJarClass(jar, [&](ClassBytes& cls) { visit(cls.bytes, cls.name); });
    }
    return read;
}

}  // namespace tessaform_test
