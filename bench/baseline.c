/* The smallest CGI that does vestrano's job: reads the body, resolves the
 * server the same way (inet_addr and the reverse lookup for a numeric
 * address, the services entry "mail"), sends the same SMTP dialogue over a
 * blocking socket and prints a fixed page: the header and sent.html as it
 * stands, read from the file as vestrano reads it (vestrano's answer is
 * larger by its field listing and CR LF line ends, about 380 bytes).
 * The benchmark's physical limit.
 *
 * Built with -DREQUIRED_CALLS it also makes the system calls that vestrano
 * must make and the plain job does not: the real path of the program and the
 * change into its directory, the CGI header written before anything else,
 * the socket switched to non-blocking mode and a readiness wait of at most
 * one second before each receive, and the closing comment as a write of its
 * own. The benchmark runs that build when BENCH_REQUIRED_CALLS=1, to show
 * what those calls cost by themselves.
 *
 * Built with -DFASTCGI (and -lfcgi) it is the same job in a plain
 * FCGX_Accept_r loop: FLOOR_WORKERS processes (4) pre-forked on the socket
 * FLOOR_SOCKET, the body and the page over the request's streams. The
 * benchmark's floor for a FastCGI responder. */
#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#ifdef FASTCGI
#include <fcgiapp.h>
static FCGX_Request request;
#define read_body(buffer, size) FCGX_GetStr(buffer, (int)(size), request.in)
#define write_page(bytes, size) FCGX_PutStr(bytes, (int)(size), request.out)
#define getenv(name) FCGX_GetParam(name, request.envp)
#else
#define read_body(buffer, size) read(0, buffer, size)
#define write_page(bytes, size) write(1, bytes, size)
#endif
#ifdef REQUIRED_CALLS
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#endif

static char reply[4096];

static int code(int fd) {
#ifdef REQUIRED_CALLS
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval wait = {1, 0};
    select(fd + 1, &readable, NULL, NULL, &wait);
#endif
    ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
    if (n <= 0) return 0;
    reply[n] = 0;
    return atoi(reply);
}

static int command(int fd, const char *text, size_t len) {
    if (send(fd, text, len, 0) != (ssize_t)len) return 0;
    return code(fd);
}

#ifdef REQUIRED_CALLS
static const char HEADER[] = ""; /* the header went out first, on its own */
#else
static const char HEADER[] = "Content-type: text/html\r\n\r\n";
#endif

static int job(void) {
#ifdef REQUIRED_CALLS
    static const char EARLY_HEADER[] = "Content-type: text/html\r\nPragma: no-cache\r\n\r\n";
    write_page(EARLY_HEADER, sizeof EARLY_HEADER - 1);
    char self[PATH_MAX];
    ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (self_length > 0) {
        self[self_length] = 0;
        char *slash = strrchr(self, '/');
        if (slash) slash[1] = 0;
        if (chdir(self) != 0) return 1;
    }
#endif
    char body[4096] = "";
    const char *cl = getenv("CONTENT_LENGTH");
    long want = cl ? atol(cl) : 0;
    if (want > 4095) want = 4095;
    ssize_t got = 0;
    while (got < want) {
        ssize_t n = read_body(body + got, (size_t)(want - got));
        if (n <= 0) break;
        got += n;
    }
    body[got] = 0;
    const char *server = "127.0.0.1";
    in_addr_t addr = inet_addr(server);
    struct hostent *host = addr != INADDR_NONE ? gethostbyaddr(&addr, 4, AF_INET)
                                               : gethostbyname(server);
    struct servent *serv = getservbyname("mail", NULL);
    if (!host) return 1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = serv ? (unsigned short)serv->s_port : htons(25);
    memcpy(&sa.sin_addr, host->h_addr_list[0], 4);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) return 1;
    static const char HELO[] = "HELO 127.0.0.1\r\n", MAIL[] = "MAIL FROM: <a@example.com>\r\n",
                      RCPT[] = "RCPT TO: <b@example.com>\r\n", DATA[] = "DATA\r\n",
                      QUIT[] = "QUIT\r\n";
    /* The header lines today's receivers want: the date, a unique identifier
     * and what the body is (this form never needs quoted-printable). */
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &local);
    unsigned long long random = 0;
    getentropy(&random, sizeof random);
    char hostname[256] = "";
    gethostname(hostname, sizeof hostname - 1);
    int eight_bit = 0;
    for (const char *p = body; *p; ++p) eight_bit |= (unsigned char)*p >= 0x80;
    char message[8192];
    int len = snprintf(message, sizeof message,
                       "Subject: s\r\nTo: b@example.com\r\nFrom: a@example.com\r\n"
                       "Date: %s\r\nMessage-ID: <%ld.%ld.%016llx@%s>\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=%s\r\n"
                       "Content-Transfer-Encoding: %s\r\n\r\n%s\r\n\r\n.\r\n",
                       date, (long)now, (long)getpid(), random, hostname,
                       eight_bit ? "UTF-8" : "us-ascii", eight_bit ? "8bit" : "7bit", body);
#ifdef REQUIRED_CALLS
    int on = 1;
    ioctl(fd, FIONBIO, &on);
#endif
    code(fd);
    if (command(fd, HELO, sizeof HELO - 1) == 250 && command(fd, MAIL, sizeof MAIL - 1) == 250 &&
        command(fd, RCPT, sizeof RCPT - 1) == 250 && command(fd, DATA, sizeof DATA - 1) == 354)
        command(fd, message, (size_t)len);
    command(fd, QUIT, sizeof QUIT - 1);
    close(fd);
    char page[16384];
    memcpy(page, HEADER, sizeof HEADER - 1);
    size_t size = sizeof HEADER - 1;
    int file = open("sent.html", O_RDONLY);
    if (file >= 0) {
        ssize_t n = read(file, page + size, sizeof page - size);
        if (n > 0) size += (size_t)n;
        close(file);
    }
    write_page(page, size);
#ifdef REQUIRED_CALLS
    static const char COMMENT[] = "<!-- Vestrano 1.0 build 220798 -->";
    write_page(COMMENT, sizeof COMMENT - 1);
#endif
    return 0;
}

#ifdef FASTCGI
#undef getenv
int main(void) {
    const char *path = getenv("FLOOR_SOCKET");
    const char *workers = getenv("FLOOR_WORKERS");
    if (!path || FCGX_Init() != 0) return 1;
    int sock = FCGX_OpenSocket(path, 128);
    if (sock < 0) return 1;
    for (int i = 1; i < (workers ? atoi(workers) : 4); ++i)
        if (fork() == 0) break;
    FCGX_InitRequest(&request, sock, 0);
    while (FCGX_Accept_r(&request) >= 0) {
        job();
        FCGX_Finish_r(&request);
    }
    return 0;
}
#else
int main(void) {
    return job();
}
#endif
