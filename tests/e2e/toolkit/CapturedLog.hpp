// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <zorbutils/Logger.hpp>
#include <zorbutils/Memory.hpp>

namespace ZorbTest {
    // A logger connection whose lines land in a file we can read back.
    struct SCapturedLog {
        SCapturedLog() {
            // mkstemp writes the chosen name over the X's, so this must be a writable array, and
            // path is copied only after the call.
            char tmpl[] = "/tmp/zorb-tklog-XXXXXX";
            fd          = mkstemp(tmpl);
            path        = tmpl;
            logger      = Zorbutils::Memory::makeShared<Zorbutils::CLI::CLogger>();
            logger->setLogLevel(Zorbutils::CLI::LOG_TRACE);
            logger->setOutputFd(fd);
            connection = Zorbutils::Memory::makeShared<Zorbutils::CLI::CLoggerConnection>(logger);
            connection->setName("zorbtoolkit");
            connection->setLogLevel(Zorbutils::CLI::LOG_TRACE);
        }
        // The fixtures declare their log first, so it is destroyed last, after they drop their
        // backend.
        ~SCapturedLog() {
            close(fd);
            unlink(path.c_str());
        }
        // A copy would close the same descriptor and unlink the same file twice.
        SCapturedLog(const SCapturedLog&)            = delete;
        SCapturedLog& operator=(const SCapturedLog&) = delete;

        // Opens the file anew by name, so each call returns everything logged so far; a test
        // wanting only newer lines notes the size beforehand.
        std::string text() const {
            std::ifstream     in(path);
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str();
        }

        int                                                                  fd = -1;
        std::string                                                          path;
        Zorbutils::Memory::CSharedPointer<Zorbutils::CLI::CLogger>           logger;
        Zorbutils::Memory::CSharedPointer<Zorbutils::CLI::CLoggerConnection> connection;
    };
}
