// Every limit the job puts on what it reads from outside: the answers of the
// three servers and the files the job reads (settings, secrets, its key, its
// metrics). Each is sized with a wide margin over
// what the real services send for the largest fleet one management server
// holds (5,000 firewalls, with room for 10,000), so that it never cuts a
// genuine answer and only ends one that is broken or hostile. Passing a limit
// refuses that answer with an error naming the limit; the run then goes on as
// for any other unreadable answer of that kind.
#pragma once

#include <cstddef>

namespace kestrelsync::limits {

inline constexpr size_t kKiB = 1024;
inline constexpr size_t kMiB = 1024 * kKiB;

// --- Whole answers, per kind -------------------------------------------------

/// The key answer is read as a stream (memory holds the key alone); this only
/// ends one that never ends. A real one is a few hundred bytes.
inline constexpr size_t kMaxKeyAnswerBytes = 128 * kMiB;
/// A SOAP login answer is about 3 KB. It is held whole before it is decoded,
/// so its limit is what memory holds of a hostile one.
inline constexpr size_t kMaxLoginAnswerBytes = 2 * kMiB;
/// An OAuth token answer is under 1 KB.
inline constexpr size_t kMaxTokenAnswerBytes = 1 * kMiB;
/// One query page holds at most 2,000 records of about 300 bytes (under 1 MB).
/// It is held whole and parsed into a tree of several times its size, so its
/// limit is what memory holds of a hostile one: a page of 4 MiB of empty
/// records stays under 256 MB.
inline constexpr size_t kMaxQueryPageBytes = 4 * kMiB;
/// A creation answer is under 100 bytes.
inline constexpr size_t kMaxCreateAnswerBytes = 1 * kMiB;
/// A collection answer holds one result of about 100 bytes per record, at
/// most 200 records (20 KB); it is parsed whole, as a query page is.
inline constexpr size_t kMaxCollectionAnswerBytes = 1 * kMiB;
/// The webhook answers "1" or a short text.
inline constexpr size_t kMaxWebhookAnswerBytes = 1 * kMiB;
/// A management server's high-availability state answer takes a few
/// kilobytes; it is held whole before it is decoded.
inline constexpr size_t kMaxHaAnswerBytes = 256 * kKiB;
/// An update is answered 204 with no body; a few bytes of text at most.
inline constexpr size_t kMaxUpdateAnswerBytes = 64 * kKiB;
/// An error answer (a status outside 200-299) of any server: the CRM's error
/// lists and SOAP faults are under 2 KB.
inline constexpr size_t kMaxErrorAnswerBytes = 1 * kMiB;

/// After a streamed answer has been refused, this much more of it is read
/// and dropped, so that a short bad answer leaves the kept-alive connection
/// usable; a longer one ends the transfer.
inline constexpr size_t kMaxDiscardedBytes = 1 * kMiB;

/// How much of a management server answer is kept to quote its message when
/// it turns out to be a refusal (error answers are a few hundred bytes).
inline constexpr size_t kMaxRefusalHeadBytes = 64 * kKiB;
/// The longest server message quoted in a line.
inline constexpr size_t kMaxServerMessageBytes = 512;

// --- Inside a document -------------------------------------------------------

/// One record of a streamed XML list (a device or licence entry, about 3 KB
/// with its licences), the key element, or the result of a login answer:
/// its size in the document (text as written) plus, for each element, its
/// name, its attributes and the size of an element's bookkeeping.
inline constexpr size_t kMaxXmlRecordBytes = 1 * kMiB;
/// One piece of markup the XML reader must hold whole before it can hand
/// anything over (a start tag with its attributes, a comment); real start
/// tags are under 200 bytes.
inline constexpr size_t kMaxXmlTokenBytes = 1 * kMiB;
/// Entries of one management server list (the device list, the licence
/// list): each is read as it arrives, but every entry read is kept until the
/// run ends. Ten times the largest fleet (5,000 firewalls), five times the
/// room for 10,000.
inline constexpr size_t kMaxListEntries = 50'000;
/// Nesting of XML elements; the deepest real answer nests 8 levels.
inline constexpr size_t kMaxXmlDepth = 64;
/// The places (an element's name under its parent's) a reader of a list
/// keeps, to know the elements of each entry by those of the entries before
/// it, and the longest name it keeps; a device entry has some 60 places.
/// Elements beyond them are looked up by name, as the first entry's are.
inline constexpr size_t kMaxXmlPlaces = 1024;
inline constexpr size_t kMaxXmlPlaceName = 256;
/// Nesting of JSON arrays and objects; real answers nest 4 levels.
inline constexpr size_t kMaxJsonDepth = 64;

// --- The index query ---------------------------------------------------------

/// Pages of one query: 10,000 records at the smallest page the CRM uses (200)
/// take 50.
inline constexpr size_t kMaxQueryPages = 100;
/// Records of one query: ten times the largest fleet.
inline constexpr size_t kMaxQueryRecords = 100'000;

// --- The settings file -------------------------------------------------------

/// The .env file: a settings file is a few kilobytes.
inline constexpr size_t kMaxEnvFileBytes = 1 * kMiB;
/// The longest line of the .env file, in bytes before its line feed (a
/// carriage return counts).
inline constexpr size_t kMaxEnvLineBytes = 65535;
/// A secret given in a file (NAME_FILE, a systemd credential): a password, a
/// token or a URL is under 1 KB.
inline constexpr size_t kMaxSecretFileBytes = 64 * kKiB;
/// The CRM's private key file: an RSA key of 8192 bits, encrypted or not,
/// takes under 7 KB in PEM form.
inline constexpr size_t kMaxPrivateKeyFileBytes = 16 * kKiB;
/// The job's own metrics file, read back for its last success: about 2 KB.
inline constexpr size_t kMaxMetricsFileBytes = 64 * kKiB;

// --- Transfers and the run ---------------------------------------------------

/// A transfer slower than this many bytes a second over the stall window
/// (600 s unless KESTRELSYNC_STALL_SECONDS says otherwise) is given up.
inline constexpr long kMinTransferBytesPerSecond = 16;
/// The whole run's time limit when KESTRELSYNC_TIMEOUT_SECONDS is unset: a
/// 10,000-firewall run at 150 ms per CRM request takes 25 minutes.
inline constexpr long kDefaultRunSeconds = 7200;
/// The largest time limit KESTRELSYNC_TIMEOUT_SECONDS accepts (one day).
inline constexpr long kMaxRunSeconds = 86400;

/// The longest wait a Retry-After header may ask before a retry of a request
/// that is safe to repeat; a longer one is cut to this (the run's own time
/// limit still holds).
inline constexpr long long kMaxRetryWaitSeconds = 120;
/// The longest wait a throttled post of the report (429) is followed for
/// before its one more try: the report comes last, and a run waiting on the
/// chat holds its closing line back.
inline constexpr long long kMaxThrottledPostWaitSeconds = 60;

// --- The report ----------------------------------------------------------------

/// A Teams message's body: the service refuses a message over about 28 KB
/// (HTTP 413), so the report's renewal rows are cut to fit under it.
inline constexpr size_t kMaxTeamsMessageBytes = 28 * kKiB;
/// An outside text a renewal row shows (host name, serial, licence names):
/// cut to this many bytes, so that ten rows stay far under the message's bound.
inline constexpr size_t kMaxRenewalTextBytes = 120;

// --- Log lines ---------------------------------------------------------------

/// An outside value (an answer body above all) is cut to this many bytes in a
/// log line, with a note of its full size.
inline constexpr size_t kMaxLoggedValueBytes = 4 * kKiB;

}  // namespace kestrelsync::limits
