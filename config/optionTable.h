// The option table: every configuration option with its value type, built-in
// default and registry flag. config.h expands these lists into the value stores,
// the getters and the registry records; nothing else includes this file.
#pragma once

// Registry flags: deferred options reach only the pending map when set at run time;
// indexed options take the stream number of "name_<n>" in setOption.
#define TW_OPT_PLAIN 0
// A row's fourth column carries one of these flags to whatever macro expands the list. In the
// lists below only log, screenlog and logfile are deferred, the three options that steer the log
// itself. Because a run-time change to one of them goes to the pending map and not to its store,
// the getter goes on returning the value that was in force before. Code that sets such an option
// and reads it straight back must allow for that.
#define TW_OPT_DEFERRED 1
// The flag is about how a name is parsed, not about which store an option has. The five rows of
// TW_CONFIG_STREAM_OPTIONS and the first three of TW_CONFIG_STREAM_OPTIONS_TESTED carry it, so
// streampath_3 addresses index 3 of streampath, while streamallowrelay and the rows after it are
// per-stream options marked plain. To learn whether an option holds per-stream values, ask its
// store's isMulti() and not this flag. No row combines two flags.
#define TW_OPT_INDEXED 2

// Global options with a getter: X(name, type, default, flag).
#define TW_CONFIG_GLOBAL_OPTIONS(X)                                                                                    \
    X(configrewrite, bool, false, TW_OPT_PLAIN)                                                                        \
    X(log, bool, true, TW_OPT_DEFERRED)                                                                                \
    X(screenlog, bool, true, TW_OPT_DEFERRED)                                                                          \
    X(logfile, utf8, "/tmp/tw_relx.log", TW_OPT_DEFERRED)                                                              \
    X(namelookups, bool, false, TW_OPT_PLAIN)                                                                          \
    X(portbase, int, 8000, TW_OPT_PLAIN)                                                                               \
    X(autodumpsourcetime, int, 30, TW_OPT_PLAIN)                                                                       \
    X(maxheaderlinesize, unsigned, 2048, TW_OPT_PLAIN)                                                                 \
    X(maxheaderlinecount, unsigned, 100, TW_OPT_PLAIN)                                                                 \
    X(password, utf8, "", TW_OPT_PLAIN)                                                                                \
    X(adminpassword, utf8, "", TW_OPT_PLAIN)                                                                           \
    X(buffertype, int, 0, TW_OPT_PLAIN)                                                                                \
    X(fixedbuffersize, unsigned, 1048576, TW_OPT_PLAIN)                                                                \
    X(adaptivebuffersize, double, 1, TW_OPT_PLAIN)                                                                     \
    X(bufferhardlimit, unsigned, 16777216, TW_OPT_PLAIN)                                                               \
    X(metainterval, int, 8192, TW_OPT_PLAIN)                                                                           \
    X(introfile, utf8, "", TW_OPT_PLAIN)                                                                               \
    X(backupfile, utf8, "", TW_OPT_PLAIN)                                                                              \
    X(maxspecialfilesize, unsigned, 30000000, TW_OPT_PLAIN)                                                            \
    X(peltcipherkey, utf8, "tavrin", TW_OPT_PLAIN)                                                                     \
    X(w3cenable, bool, true, TW_OPT_PLAIN)                                                                             \
    X(w3clog, utf8, "tw_w3c.log", TW_OPT_PLAIN)                                                                        \
    X(relayreconnecttime, int, 30, TW_OPT_PLAIN)                                                                       \
    X(relayconnectretries, int, 3, TW_OPT_PLAIN)                                                                       \
    X(maxhttpredirects, int, 5, TW_OPT_PLAIN)                                                                          \
    X(allowrelay, bool, true, TW_OPT_PLAIN)                                                                            \
    X(allowpublicrelay, bool, true, TW_OPT_PLAIN)                                                                      \
    X(requirestreamconfigs, bool, false, TW_OPT_PLAIN)                                                                 \
    X(flashpolicyfile, utf8, "crossdomain.xml", TW_OPT_PLAIN)                                                          \
    X(yptimeout, int, 60, TW_OPT_PLAIN)                                                                                \
    X(ypaddr, utf8, "yp.example.net", TW_OPT_PLAIN)                                                                    \
    X(ypport, int, 80, TW_OPT_PLAIN)                                                                                   \
    X(yppath, utf8, "/yp2", TW_OPT_PLAIN)                                                                              \
    X(ypmaxretries, int, 10, TW_OPT_PLAIN)                                                                             \
    X(ypreportinterval, int, 300, TW_OPT_PLAIN)                                                                        \
    X(ypminreportinterval, int, 10, TW_OPT_PLAIN)                                                                      \
    X(publicserver, utf8, "default", TW_OPT_PLAIN)                                                                     \
    X(yp2, bool, true, TW_OPT_PLAIN)                                                                                   \
    X(ypapikey, utf8, "0123456789abcdef", TW_OPT_PLAIN)                                                                \
    X(maxuser, unsigned, 32, TW_OPT_PLAIN)                                                                             \
    X(hidestats, bool, false, TW_OPT_PLAIN)                                                                            \
    X(listenertime, unsigned, 0, TW_OPT_PLAIN)                                                                         \
    X(autodumpusers, bool, false, TW_OPT_PLAIN)                                                                        \
    X(srcip, utf8, "", TW_OPT_PLAIN)                                                                                   \
    X(dstip, utf8, "", TW_OPT_PLAIN)                                                                                   \
    X(titleformat, utf8, "", TW_OPT_PLAIN)                                                                             \
    X(urlformat, utf8, "", TW_OPT_PLAIN)                                                                               \
    X(banfile, utf8, "tw_relx.ban", TW_OPT_PLAIN)                                                                      \
    X(savebanlistonexit, bool, true, TW_OPT_PLAIN)                                                                     \
    X(ripfile, utf8, "tw_relx.rip", TW_OPT_PLAIN)                                                                      \
    X(saveriplistonexit, bool, true, TW_OPT_PLAIN)                                                                     \
    X(riponly, bool, false, TW_OPT_PLAIN)                                                                              \
    X(webclientdebug, bool, false, TW_OPT_PLAIN)                                                                       \
    X(yp1debug, bool, false, TW_OPT_PLAIN)                                                                             \
    X(yp2debug, bool, false, TW_OPT_PLAIN)                                                                             \
    X(marlowindsourcedebug, bool, false, TW_OPT_PLAIN)                                                                 \
    X(pelt2sourcedebug, bool, false, TW_OPT_PLAIN)                                                                     \
    X(streamdatadebug, bool, false, TW_OPT_PLAIN)                                                                      \
    X(microserverdebug, bool, false, TW_OPT_PLAIN)                                                                     \
    X(httpstyledebug, bool, false, TW_OPT_PLAIN)                                                                       \
    X(marlowind1clientdebug, bool, false, TW_OPT_PLAIN)                                                                \
    X(marlowind2clientdebug, bool, false, TW_OPT_PLAIN)                                                                \
    X(rtmpclientdebug, bool, false, TW_OPT_PLAIN)                                                                      \
    X(rtmpfile, utf8, "", TW_OPT_PLAIN)                                                                               \
    X(relaydebug, bool, false, TW_OPT_PLAIN)                                                                           \
    X(relaymarlowinddebug, bool, false, TW_OPT_PLAIN)                                                                  \
    X(relaypeltdebug, bool, false, TW_OPT_PLAIN)                                                                       \
    X(statsdebug, bool, false, TW_OPT_PLAIN)                                                                           \
    X(threadrunnerdebug, bool, false, TW_OPT_PLAIN)                                                                    \
    X(logclients, bool, true, TW_OPT_PLAIN)                                                                            \
    X(songhistory, int, 10, TW_OPT_PLAIN)                                                                              \
    X(cpucount, int, 0, TW_OPT_PLAIN)                                                                                  \
    X(admincssfile, utf8, "v2", TW_OPT_PLAIN)                                                                          \
    X(faviconfile, utf8, "", TW_OPT_PLAIN)                                                                             \
    X(faviconfilemimetype, utf8, "image/x-icon", TW_OPT_PLAIN)                                                         \
    X(robotstxtfile, utf8, "", TW_OPT_PLAIN)

// Global options reached only through the registry (no getter): the reader acts on
// unique and include itself, and nothing reads specialfiletmpdir.
#define TW_CONFIG_REGISTRY_ONLY_OPTIONS(X)                                                                             \
    X(specialfiletmpdir, utf8, "/tmp/", TW_OPT_PLAIN)                                                                  \
    X(unique, utf8, "$", TW_OPT_PLAIN)                                                                                 \
    X(include, utf8, "", TW_OPT_PLAIN)

// Per-stream options read directly, without an _isSet test.
#define TW_CONFIG_STREAM_OPTIONS(X)                                                                                    \
    X(streamid, unsigned, 1, TW_OPT_INDEXED)                                                                           \
    X(streamauthhash, utf8, "", TW_OPT_INDEXED)                                                                        \
    X(streampath, utf8, "", TW_OPT_INDEXED)                                                                            \
    X(streamrelayurl, utf8, "", TW_OPT_INDEXED)                                                                        \
    X(streammaxuser, unsigned, 0, TW_OPT_INDEXED)

// Per-stream options with an _isSet test, for callers that fall back to the global
// option of the same meaning when the stream has no value of its own.
#define TW_CONFIG_STREAM_OPTIONS_TESTED(X)                                                                             \
    X(streampassword, utf8, "", TW_OPT_INDEXED)                                                                        \
    X(streamadminpassword, utf8, "", TW_OPT_INDEXED)                                                                   \
    X(streampublicserver, utf8, "", TW_OPT_INDEXED)                                                                    \
    X(streamallowrelay, bool, true, TW_OPT_PLAIN)                                                                      \
    X(streamallowpublicrelay, bool, true, TW_OPT_PLAIN)                                                                \
    X(streamriponly, bool, false, TW_OPT_PLAIN)                                                                        \
    X(streamautodumpsourcetime, int, 30, TW_OPT_PLAIN)                                                                 \
    X(streamautodumpusers, bool, false, TW_OPT_PLAIN)                                                                  \
    X(streamlistenertime, unsigned, 0, TW_OPT_PLAIN)                                                                   \
    X(streamsonghistory, int, 10, TW_OPT_PLAIN)                                                                        \
    X(streampeltcipherkey, utf8, "", TW_OPT_PLAIN)                                                                     \
    X(streamintrofile, utf8, "", TW_OPT_PLAIN)                                                                         \
    X(streambackupfile, utf8, "", TW_OPT_PLAIN)                                                                        \
    X(streambanfile, utf8, "", TW_OPT_PLAIN)                                                                           \
    X(streamripfile, utf8, "", TW_OPT_PLAIN)                                                                           \
    X(streamw3clog, utf8, "", TW_OPT_PLAIN)

// Second names of two options: both names reach one store.
#define TW_CONFIG_ALIASES(X)                                                                                           \
    X(yport, ypport)                                                                                                   \
    X(destip, dstip)
