/* The smallest CGI that does vestrano's job: reads the body, resolves the
 * server the same way (inet_addr and the reverse lookup for a numeric
 * address, the services entry "mail"), sends the same SMTP dialogue over a
 * blocking socket and prints a fixed page: the header and sent.html as it
 * stands, read from the file as vestrano reads it (vestrano's answer is
 * larger by its field listing and CR LF line ends, about 380 bytes).
 * The benchmark's physical limit. */
#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char reply[4096];

static int code(int fd) {
    ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
    if (n <= 0) return 0;
    reply[n] = 0;
    return atoi(reply);
}

static int command(int fd, const char *text, size_t len) {
    if (send(fd, text, len, 0) != (ssize_t)len) return 0;
    return code(fd);
}

static const char HEADER[] = "Content-type: text/html\r\n\r\n";

int main(void) {
    char body[4096] = "";
    const char *cl = getenv("CONTENT_LENGTH");
    long want = cl ? atol(cl) : 0;
    if (want > 4095) want = 4095;
    ssize_t got = 0;
    while (got < want) {
        ssize_t n = read(0, body + got, (size_t)(want - got));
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
    char message[8192];
    int len = snprintf(message, sizeof message,
                       "Subject: s\r\nTo: b@example.com\r\nFrom: a@example.com\r\n\r\n%s"
                       "\r\n\r\n.\r\n", body);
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
    write(1, page, size);
    return 0;
}
