/* The start-up floor of the whole-process benchmarks: the least program that does a reading's
 * work. Written in C and linked with libxml2 alone, it reads every file of DIR/keys, parses
 * each XML document with the options the key reader uses, and reads and parses
 * DIR/registry.xml. On a repository of a few keys, what a command costs beyond it is the cost
 * of starting the command.
 *
 *   qv-startup-floor DIR
 */
#include <dirent.h>
#include <libxml/parser.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char* readAll(const char* path, long* size) {
    FILE* file = fopen(path, "rb");
    if (!file) return NULL;
    size_t capacity = 4096, length = 0;
    char* text = malloc(capacity);
    size_t got;
    while (text && (got = fread(text + length, 1, capacity - length, file)) > 0) {
        length += got;
        if (length == capacity) {
            capacity *= 2;
            char* grown = realloc(text, capacity);
            if (!grown) free(text);
            text = grown;
        }
    }
    fclose(file);
    *size = (long)length;
    return text;
}

static void parse(const char* path, int options, int linesToo) {
    long size = 0;
    char* text = readAll(path, &size);
    if (!text) return;
    /* Documents in the additional format are lines, not XML: reading them is the floor. */
    if (linesToo || size < 5 || strncmp(text, "-----", 5) != 0)
        xmlFreeDoc(xmlReadMemory(text, (int)size, "memory", NULL, options));
    free(text);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: qv-startup-floor DIR\n");
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/keys", argv[1]);
    DIR* keys = opendir(path);
    if (!keys) {
        perror(path);
        return 1;
    }
    const int keyOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET |
                           XML_PARSE_NODICT | XML_PARSE_NOBLANKS;
    const struct dirent* entry;
    while ((entry = readdir(keys)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "%s/keys/%s", argv[1], entry->d_name);
        parse(path, keyOptions, 0);
    }
    closedir(keys);
    snprintf(path, sizeof path, "%s/registry.xml", argv[1]);
    parse(path, XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR, 1);
    return 0;
}
