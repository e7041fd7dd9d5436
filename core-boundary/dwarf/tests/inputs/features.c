/* Exercises many kinds of debug information: aggregates, bit-fields,
   enumerations, arrays, pointers to functions, qualifiers, variadic and
   inline functions, static and thread-local data, labels and nested scopes. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum colour { RED = -1, GREEN = 1, BLUE = 0x7fffffff };

/* The widths add up to 3 + 5 + 7 + 1 = 16 bits; c is signed and holds -64 to 63. */
struct flags {
  unsigned a : 3;
  unsigned b : 5;
  signed c : 7;
  _Bool d : 1;
};

union word {
  uint32_t u;
  float f;
  unsigned char bytes[4];
};

typedef int (*binop)(int, int);

struct node {
  struct node *next;
  const char *name;
  double weights[3][2];
  union word w;
  struct flags fl;
  enum colour col;
  binop op;
  volatile int counter;
  char *restrict buffer;
  _Complex double z;
  __int128 big;
};

static _Thread_local int tls_counter = 7;
static const char greeting[] = "hello";
int global_table[16] = {1, 2, 3};
const long answer = 42;

static inline int add(int a, int b) { return a + b; }
static int mul(int a, int b) { return a * b; }

int sum(int count, ...) {
  va_list ap;
  int total = 0;
  va_start(ap, count);
  for (int i = 0; i < count; ++i)
    total += va_arg(ap, int);
  va_end(ap);
  return total;
}

int walk(struct node *n, size_t len) {
  int acc = 0;
  /* The extra element keeps vla[len] valid, even when len is 0. */
  double vla[len + 1];
  for (size_t i = 0; i <= len; ++i)
    vla[i] = (double)i;
  while (n) {
    if (n->fl.d)
      goto skip;
    {
      /* From main with argc 1, the first node has no op, so add(0, 1) gives 1 and acc becomes 1 +
         1 = 2. The second calls mul(2, 0), so acc becomes 0 + 1 = 1. */
      int local = n->op ? n->op(acc, n->counter) : add(acc, 1);
      acc = local + (int)vla[len];
    }
  skip:
    n = n->next;
  }
  static int calls;
  ++calls;
  /* The first call from main with argc 1 returns 1 + 1 + 7 = 9; the counter is raised after its
     value is read. */
  return acc + calls + tls_counter++;
}

int main(int argc, char **argv) {
  struct node second = {0, "second", {{1, 2}, {3, 4}, {5, 6}}, {0}, {1, 2, -3, 0},
                        BLUE, mul, 0, 0, 0, 0};
  struct node first = {&second, argv[0], {{0}}, {0x3f800000u}, {0}, RED, 0, 1, 0, 0, 1};
  printf("%s %d %d %ld\n", greeting, walk(&first, (size_t)argc), sum(3, 1, 2, 3), answer);
  /* The mask keeps the index within the 16 elements; argc 1 returns 2. */
  return global_table[argc & 15];
}
