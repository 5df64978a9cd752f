// The files that a walk through include lines has open at the moment, known by
// device and inode so that any spelling of a name matches; a file already in the
// walk is not entered again, which ends include cycles. Internal to config/; one
// walk on one thread.
#pragma once

#include "config/config.h"

#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <utility>

struct config::readingFiles {
    typedef std::pair<dev_t, ino_t> identity;
    std::set<identity> m_files;

    bool contains(const utf8& path) const {
        struct stat st;
        return stat(path.hideAsString(), &st) == 0 && m_files.count(identity(st.st_dev, st.st_ino)) != 0;
    }

    // Marks an open file as being read for the life of the scope.
    class scope {
    public:
        scope(readingFiles& reading, FILE* f) : m_reading(reading) {
            struct stat st;
            if (fstat(fileno(f), &st) == 0) {
                m_id = identity(st.st_dev, st.st_ino);
                m_added = m_reading.m_files.insert(m_id).second;
            }
        }
        ~scope() {
            if (m_added) m_reading.m_files.erase(m_id);
        }
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

    private:
        readingFiles& m_reading;
        identity m_id;
        bool m_added = false;
    };
};
