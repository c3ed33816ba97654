/* The floor for zeltar's workloads: the fewest system calls that zeltar's
 * contract allows per entry, and the fastest copy of file data to an offset
 * that is a multiple of 512 but not of the page size.
 *
 *   floor ARCHIVE /ILISTFILE [-c splice|rw|cfr|head-cfr] [-g GATHER_BYTES] [-s]
 *
 * Same arguments and list format as zeltar (lines "source;name", CR LF). The
 * archive's name is upper-cased, as the command line hands it to zeltar, and
 * found whatever its letter case, once: its match holds while the file is
 * there, and the floor's own writes never remove it. For every entry, as the
 * contract requires:
 * the archive and the source are opened, share-checked (one open-file-
 * description lock and one lock query each) and closed again; the end is
 * found by a scan from 0 unless the archive's stamp (fstat taken after the
 * share check) shows it unchanged since this run's last write, and then only
 * the block at the remembered end is read (the scan reads the headers through
 * a window that grows while they lie close together); data, padding and end marker go
 * first, the header last in one write, and the stamp is taken again:
 *
 *   open fcntl fcntl fstat pread                    the archive, its end
 *   open fcntl fcntl fstat read                     the source
 *   pwrite(data+tail) pwrite(header) fstat close close
 *
 * fifteen calls. A source larger than one piece goes by splice through a pipe
 * (the pieces gathered in it, the writes page-aligned as with a buffer), with
 * the entry's range reserved first (fallocate, FALLOC_FL_KEEP_SIZE): the
 * fastest copy measured; -c rw reads and writes through a buffer instead.
 * -s adds what a safe per-entry design cannot do without: one fdatasync of the
 * archive before every header, and one after the last entry.
 *
 * What it leaves out of the contract: the trace, retries, taking back a failed
 * entry, anything but the happy path; errors end it with exit code 1. It is a
 * measuring stick, not an archiver. */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define BLOCK 512
#define PIECE 32767 /* the largest read of the source the contract allows */
#define PAGE 4096
#define MAX_GATHER (256 * 1024)
#define LOCK_BASE 0x7FFFFFFF00000000LL

enum copy_mode { COPY_SPLICE, COPY_RW, COPY_CFR, COPY_HEAD_CFR };

static enum copy_mode mode = COPY_SPLICE;
static int pipe_ends[2] = {-1, -1};
static size_t gather = MAX_GATHER;
static int sync_each = 0;
static _Alignas(PAGE) char buffer[MAX_GATHER + 3 * BLOCK];

static void die(const char *what) {
  perror(what);
  exit(1);
}

/* One OFD lock call on `length` lock bytes from `first`. */
static int lock_call(int fd, int command, short type, int first, int length) {
  struct flock lock = {0};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = LOCK_BASE + first;
  lock.l_len = length;
  if (fcntl(fd, command, &lock) < 0) return -1;
  return command == F_OFD_GETLK && lock.l_type != F_UNLCK ? -1 : 0;
}

/* Announce the handle's access and sharing, then ask for refusals: one call
 * each, as zeltar's share rule needs for the two kinds of handle it opens. */
static void share_check(int fd, int writes) {
  if (writes) {
    if (lock_call(fd, F_OFD_SETLK, F_RDLCK, 0, 3) < 0) die("lock");
    if (lock_call(fd, F_OFD_GETLK, F_WRLCK, 1, 3) < 0) die("shared");
  } else {
    if (lock_call(fd, F_OFD_SETLK, F_RDLCK, 0, 2) < 0) die("lock");
    if (lock_call(fd, F_OFD_GETLK, F_WRLCK, 2, 2) < 0) die("shared");
  }
}

static void write_all(int fd, const char *data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n <= 0) die("pwrite");
    data += n;
    size -= (size_t)n;
    offset += n;
  }
}

static size_t read_full(int fd, char *data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, data + got, size - got);
    if (n < 0) die("read");
    if (n == 0) break;
    got += (size_t)n;
  }
  return got;
}

static int64_t round_up(int64_t n) { return (n + BLOCK - 1) / BLOCK * BLOCK; }

static void octal(char *field, int width, uint64_t value) {
  for (int i = width - 1; i >= 0; --i, value >>= 3) field[i] = (char)('0' + (value & 7));
}

/* The entry's time: the local clock counted as UTC, formatted once per second. */
static int64_t entry_time(void) {
  static time_t last = -1;
  static int64_t stamp;
  time_t now = time(NULL);
  if (now != last) {
    struct tm local;
    localtime_r(&now, &local);
    stamp = (int64_t)timegm(&local);
    last = now;
  }
  return stamp;
}

static void build_header(char *block, const char *name, int64_t size) {
  memset(block, 0, BLOCK);
  strncpy(block, name, 100);
  memcpy(block + 100, "0000644", 7);
  memcpy(block + 108, "0177776", 7);
  memcpy(block + 116, "0177776", 7);
  octal(block + 124, 11, (uint64_t)size);
  octal(block + 136, 11, (uint64_t)entry_time());
  memset(block + 148, ' ', 8);
  block[156] = '0';
  memcpy(block + 257, "ustar", 6);
  memcpy(block + 263, "00", 2);
  memcpy(block + 265, "nobody", 6);
  memcpy(block + 297, "nogroup", 7);
  unsigned sum = 0;
  for (int i = 0; i < BLOCK; ++i) sum += (unsigned char)block[i];
  octal(block + 148, 7, sum);
  block[155] = 0;
}

/* Where the next header goes: behind every block that is not all zero. The
 * headers are read through a window that doubles, up to SCAN_WINDOW bytes,
 * while they lie close together (so that a scan over many small entries takes
 * one read per many headers) and falls back to one block when they lie far
 * apart; each header is looked at where the read put it. */
#define SCAN_WINDOW (1024 * 1024)
static _Alignas(PAGE) char scan_window[SCAN_WINDOW];

static int64_t scan(int fd, int64_t offset) {
  size_t want = BLOCK;
  int64_t start = 0;
  size_t filled = 0;
  for (;;) {
    if (offset < start || offset + BLOCK > start + (int64_t)filled) {
      ssize_t n = pread(fd, scan_window, want, offset);
      if (n < 0) die("pread");
      start = offset;
      filled = (size_t)n;
      if (filled < BLOCK) return offset;
    }
    const char *block = scan_window + (offset - start);
    if (block[0] == 0) return offset;
    int64_t size = 0;
    for (int i = 124; i < 136 && block[i] >= '0' && block[i] <= '7'; ++i) size = size * 8 + block[i] - '0';
    int64_t next = offset + BLOCK + (block[156] == '5' ? 0 : round_up(size));
    want = next - offset <= SCAN_WINDOW / 8 ? (want * 2 > SCAN_WINDOW ? SCAN_WINDOW : want * 2) : BLOCK;
    offset = next;
  }
}

static int same_stamp(const struct stat *a, const struct stat *b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
         a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
         a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

/* The pipe's bytes to the archive at `offset`. */
static void drain(int archive, size_t size, off_t offset) {
  while (size > 0) {
    loff_t at = offset;
    ssize_t n = splice(pipe_ends[0], NULL, archive, &at, size, SPLICE_F_MOVE);
    if (n <= 0) die("splice out");
    size -= (size_t)n;
    offset += n;
  }
}

static void copy_spliced(int src, int archive, off_t offset, int64_t size, size_t tail) {
  static const char zeros[3 * BLOCK];
  if (pipe_ends[0] < 0) {
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) die("pipe");
    if (fcntl(pipe_ends[0], F_SETPIPE_SZ, 2 * MAX_GATHER) < 0) die("F_SETPIPE_SZ");
  }
  fallocate(archive, FALLOC_FL_KEEP_SIZE, offset, round_up(size) + 2 * BLOCK);
  size_t start = (size_t)(offset % PAGE);
  int64_t done = 0;
  while (done < size) {
    size_t count = gather - start;
    if ((int64_t)count > size - done) count = (size_t)(size - done);
    for (size_t got = 0; got < count;) {
      size_t piece = count - got < PIECE ? count - got : PIECE;
      ssize_t n = splice(src, NULL, pipe_ends[1], NULL, piece, SPLICE_F_MOVE);
      if (n <= 0) die("source shrank");
      got += (size_t)n;
    }
    done += (int64_t)count;
    size_t total = count;
    if (done == size && 2 * MAX_GATHER - (start + count) >= tail) {
      if (write(pipe_ends[1], zeros, tail) != (ssize_t)tail) die("write pipe");
      total += tail;
      tail = 0;
    }
    drain(archive, total, offset);
    offset += (off_t)count;
    start = 0;
  }
  if (tail > 0) write_all(archive, zeros, tail, offset);
}

/* Data of `size` bytes from the source to `offset`, then padding and end marker. */
static void copy_data(int src, int archive, off_t offset, int64_t size) {
  const size_t tail = (size_t)(round_up(size) - size + 2 * BLOCK);
  int64_t done = 0;
  if (mode == COPY_SPLICE) {
    copy_spliced(src, archive, offset, size, tail);
    return;
  }
  if (mode != COPY_RW) {
    if (mode == COPY_HEAD_CFR) {
      /* Up to the next page boundary of the archive through the buffer. */
      size_t head = (size_t)((PAGE - offset % PAGE) % PAGE);
      if ((int64_t)head > size) head = (size_t)size;
      size_t got = read_full(src, buffer, head);
      write_all(archive, buffer, got, offset);
      done = (int64_t)got;
    }
    while (done < size) {
      loff_t at = offset + done;
      size_t want = (size_t)(size - done);
      if (want > PIECE) want = PIECE;
      ssize_t n = copy_file_range(src, NULL, archive, &at, want, 0);
      if (n <= 0) die("copy_file_range");
      done += n;
    }
    memset(buffer, 0, tail);
    write_all(archive, buffer, tail, offset + size);
    return;
  }
  size_t start = (size_t)(offset % PAGE);
  while (done < size) {
    size_t count = gather - start;
    if ((int64_t)count > size - done) count = (size_t)(size - done);
    for (size_t got = 0; got < count;) {
      size_t piece = count - got < PIECE ? count - got : PIECE;
      size_t n = read_full(src, buffer + start + got, piece);
      if (n < piece) die("source shrank");
      got += n;
    }
    size_t end = start + count;
    done += (int64_t)count;
    int with_tail = done == size && gather + 3 * BLOCK - end >= tail;
    if (with_tail) {
      memset(buffer + end, 0, tail);
      end += tail;
    }
    write_all(archive, buffer + start, end - start, offset);
    offset += (off_t)count;
    if (with_tail) return;
    start = 0;
  }
  memset(buffer, 0, tail);
  write_all(archive, buffer, tail, offset);
}

/* The name as the file system holds it: as written, else the first entry of
 * its directory that matches it case-insensitively. The floor handles names
 * without a directory part, as the benchmark gives them. */
static void resolve(const char *written, char *resolved, size_t room) {
  struct stat info;
  snprintf(resolved, room, "%s", written);
  if (stat(written, &info) == 0) return;
  DIR *dir = opendir(".");
  if (dir == NULL) die("opendir");
  for (struct dirent *entry; (entry = readdir(dir)) != NULL;) {
    if (strcasecmp(entry->d_name, written) == 0) {
      snprintf(resolved, room, "%s", entry->d_name);
      break;
    }
  }
  closedir(dir);
}

int main(int argc, char **argv) {
  const char *archive_arg = NULL, *list_arg = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      const char *m = argv[++i];
      mode = strcmp(m, "cfr") == 0        ? COPY_CFR
             : strcmp(m, "head-cfr") == 0 ? COPY_HEAD_CFR
             : strcmp(m, "rw") == 0       ? COPY_RW
                                          : COPY_SPLICE;
    } else if (strcmp(argv[i], "-g") == 0 && i + 1 < argc) {
      gather = (size_t)strtoul(argv[++i], NULL, 10) / PAGE * PAGE;
      if (gather < PAGE || gather > MAX_GATHER) gather = MAX_GATHER;
    } else if (strcmp(argv[i], "-s") == 0) {
      sync_each = 1;
    } else if (strncmp(argv[i], "/I", 2) == 0) {
      list_arg = argv[i] + 2;
    } else {
      archive_arg = argv[i];
    }
  }
  if (archive_arg == NULL || list_arg == NULL) {
    fprintf(stderr,
            "usage: floor ARCHIVE /ILISTFILE [-c splice|rw|cfr|head-cfr] [-g BYTES] [-s]\n");
    return 2;
  }
  char upper[4096], name[4096];
  snprintf(upper, sizeof upper, "%s", archive_arg);
  for (char *c = upper; *c; ++c) *c = (char)toupper((unsigned char)*c);

  int list = open(list_arg, O_RDONLY | O_CLOEXEC);
  struct stat list_info;
  if (list < 0 || fstat(list, &list_info) < 0) die(list_arg);
  char *lines = malloc((size_t)list_info.st_size + 1);
  if (lines == NULL) die("malloc");
  lines[read_full(list, lines, (size_t)list_info.st_size)] = 0;
  close(list);

  struct stat remembered = {0};
  int known_end = 0;
  resolve(upper, name, sizeof name);
  int64_t end = 0;
  char header[BLOCK], block[BLOCK];
  for (char *line = lines, *next; *line; line = next) {
    next = strchr(line, '\n');
    next = next ? next + 1 : line + strlen(line);
    char *semicolon = memchr(line, ';', (size_t)(next - line));
    if (semicolon == NULL) continue;
    *semicolon = 0;
    char *entry_name = semicolon + 1;
    entry_name[strcspn(entry_name, "\r\n")] = 0;

    int archive = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (archive < 0) die(name);
    share_check(archive, 1);
    struct stat now;
    if (fstat(archive, &now) < 0 || !S_ISREG(now.st_mode)) die("fstat");
    if (known_end && same_stamp(&now, &remembered)) {
      if (pread(archive, block, BLOCK, end) == BLOCK && block[0] != 0) end = scan(archive, end);
    } else {
      end = scan(archive, 0);
    }

    int src = open(line, O_RDONLY | O_CLOEXEC);
    if (src < 0) die(line);
    share_check(src, 0);
    struct stat source;
    if (fstat(src, &source) < 0 || !S_ISREG(source.st_mode)) die("fstat");
    const int64_t size = source.st_size;
    if (size <= PIECE) {
      size_t got = read_full(src, buffer, (size_t)size);
      size_t total = (size_t)(round_up(size) + 2 * BLOCK);
      memset(buffer + got, 0, total - got);
      write_all(archive, buffer, total, end + BLOCK);
    } else {
      copy_data(src, archive, end + BLOCK, size);
    }
    build_header(header, entry_name, size);
    if (sync_each && fdatasync(archive) != 0) die("fdatasync");
    write_all(archive, header, BLOCK, end);
    end += BLOCK + round_up(size);
    if (fstat(archive, &remembered) < 0) die("fstat");
    known_end = 1;
    close(src);
    close(archive);
  }
  free(lines);
  if (sync_each) {
    int archive = open(name, O_RDWR | O_CLOEXEC);
    if (archive < 0 || fdatasync(archive) != 0) die("fdatasync");
    close(archive);
  }
  return 0;
}
