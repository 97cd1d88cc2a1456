"""Breakpoints: lines moved to code, hit conditions, conditions, log points, function
breakpoints and a module imported only later."""


class Greeter(object):
    def greet(self, who):
        text = 'hello ' + who  # @greet-body
        return text


def spaced(n):
    m = n + 1  # @before-blank

    m = m * 2  # @after-blank
    # @comment-line
    return m  # @after-comment


def counted(limit):
    total = 0
    for i in range(1, limit + 1):
        total += i  # @hit-eq2
        total += 0  # @hit-ge4
        total -= 0  # @hit-mod2
        total *= 1  # @hit-gt5
        total += 0  # @log
        total -= 0  # @cond
    return total


def main():
    Greeter().greet('world')
    spaced(3)
    total = counted(6)
    import late_mod
    print('total %d late %d' % (total, late_mod.compute(4)))


main()  # @last-code

# nothing but comments below the last line of code  # @after-end
