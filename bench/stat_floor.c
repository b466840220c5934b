/* The floor of an unchanged re-run that trusts a record of each file's stats: one directory read
 * per folder, one fstatat per kept file on the walk's directory handle, one look-up of its path in
 * a hash table read at the start. Walks the tree as the reviewer does (readdir order, d_type,
 * the build and version-control folders passed over, the reviewed extensions kept) and prints
 * the number of kept files found in the table and the number walked.
 * Usage: reviewer_stat_floor ROOT LIST
 * LIST holds one record a line: "inode size mtime_ns ctime_ns path-below-ROOT". */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

struct Slot {
    char* path;
    unsigned long long inode, size;
    long long mtimeNs, ctimeNs;
};

static struct Slot* table;
static size_t tableMask;
static size_t found;
static size_t walked;

static uint64_t hashOf(const char* text, size_t length) {
    uint64_t hash = 1469598103934665603ull; /* FNV-1a */
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ (unsigned char)text[i]) * 1099511628211ull;
    }
    return hash;
}

static struct Slot* slotOf(const char* path, size_t length) {
    for (size_t i = hashOf(path, length) & tableMask;; i = (i + 1) & tableMask) {
        if (table[i].path == NULL || strcmp(table[i].path, path) == 0) {
            return &table[i];
        }
    }
}

static int kept(const char* name) {
    static const char* const extensions[] = {".c",  ".cc", ".cpp", ".cxx", ".h",   ".hh",
                                             ".hpp", ".hxx", ".cs", ".php", ".lua", NULL};
    const char* dot = strrchr(name, '.');
    if (dot == NULL || dot == name) {
        return 0;
    }
    for (const char* const* extension = extensions; *extension != NULL; ++extension) {
        if (strcasecmp(dot, *extension) == 0) {
            return 1;
        }
    }
    return 0;
}

/* The reviewer's rule: ".git", "cmake-build" or "build/" anywhere in the path below the root. */
static int passedOver(const char* below) {
    return strstr(below, ".git") != NULL || strstr(below, "cmake-build") != NULL ||
           strstr(below, "build/") != NULL;
}

static void walk(int folder, char* below, size_t length) {
    DIR* dir = fdopendir(folder);
    if (dir == NULL) {
        close(folder);
        return;
    }
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        size_t end = length;
        if (end > 0) {
            below[end++] = '/';
        }
        strcpy(below + end, name);
        const size_t nameEnd = end + strlen(name);
        unsigned char type = entry->d_type;
        struct stat info;
        if (type == DT_UNKNOWN) {
            type = fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)
                       ? DT_DIR
                       : DT_REG;
        }
        if (type == DT_DIR) {
            below[nameEnd] = '/';
            below[nameEnd + 1] = '\0';
            const int skip = passedOver(below);
            below[nameEnd] = '\0';
            if (!skip) {
                const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (child >= 0) {
                    walk(child, below, nameEnd);
                }
            }
        } else if (type == DT_REG && kept(name) && !passedOver(below)) {
            ++walked;
            if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                struct Slot* slot = slotOf(below, nameEnd);
                if (slot->path != NULL && slot->inode == (unsigned long long)info.st_ino &&
                    slot->size == (unsigned long long)info.st_size &&
                    slot->mtimeNs == info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec &&
                    slot->ctimeNs == info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec) {
                    ++found;
                }
            }
        }
        below[length] = '\0';
    }
    closedir(dir);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROOT LIST\n", argv[0]);
        return 2;
    }
    FILE* list = fopen(argv[2], "r");
    if (list == NULL) {
        perror(argv[2]);
        return 1;
    }
    size_t lines = 0;
    char* line = NULL;
    size_t capacity = 0;
    while (getline(&line, &capacity, list) > 0) {
        ++lines;
    }
    for (tableMask = 1; tableMask < 2 * lines; tableMask <<= 1) {
    }
    table = calloc(tableMask, sizeof *table);
    tableMask -= 1;
    rewind(list);
    ssize_t read;
    while ((read = getline(&line, &capacity, list)) > 0) {
        if (line[read - 1] == '\n') {
            line[--read] = '\0';
        }
        unsigned long long inode, size;
        long long mtimeNs, ctimeNs;
        int pathStart = 0;
        if (sscanf(line, "%llu %llu %lld %lld %n", &inode, &size, &mtimeNs, &ctimeNs,
                   &pathStart) != 4 || pathStart == 0) {
            continue;
        }
        const char* path = line + pathStart;
        struct Slot* slot = slotOf(path, strlen(path));
        if (slot->path == NULL) {
            slot->path = strdup(path);
            slot->inode = inode;
            slot->size = size;
            slot->mtimeNs = mtimeNs;
            slot->ctimeNs = ctimeNs;
        }
    }
    fclose(list);
    char below[4096] = "";
    const int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        perror(argv[1]);
        return 1;
    }
    walk(root, below, 0);
    printf("%zu of %zu\n", found, walked);
    free(line);
    return 0;
}
