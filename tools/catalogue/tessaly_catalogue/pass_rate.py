"""What a bot passes, from how often it labels each picture right.

A captcha of N pictures passes when every picture is answered right. The
service draws each slot on its own: without balanced draws a category
uniformly among those with pictures, then a picture of it; with balanced
draws the question's side or the other with probability 1/2, then a
picture of that side. With p_i the share of serves of picture i that a
bot answers right, a slot is answered right with the mean of p_i over the
slot's draw, and a captcha passes with that mean to the power N.
"""


def slot_accuracy(accuracy, categories, question, balanced):
    """`accuracy`: {category: [p_i]}; the chance a bot answers one slot right, or
    None when the draws give the bot nothing to answer (see pass_rate)."""
    drawn = {c: ps for c, ps in accuracy.items() if ps and c in categories}
    if not drawn:
        return None
    mean = lambda ps: sum(ps) / len(ps)  # noqa: E731
    if not balanced:
        return sum(mean(ps) for ps in drawn.values()) / len(drawn)
    own = drawn.get(question, [])
    others = [p for c, ps in drawn.items() if c != question for p in ps]
    if not own or not others:
        # One side is empty: the draws cannot be balanced and every
        # captcha's answer is known without looking.
        return 1.0
    # The service keeps as many pictures of the larger side as the smaller
    # one holds (those of the lowest path hash); its mean stands for them.
    return 0.5 * mean(own) + 0.5 * mean(others)


def pass_rate(accuracy, categories, question, balanced, pictures):
    slot = slot_accuracy(accuracy, categories, question, balanced)
    return 0.0 if slot is None else slot ** pictures


def blind_pass_rate(categories_with_pictures, question, balanced, pictures):
    """What answering "nothing selected" passes, for comparison."""
    n = len(categories_with_pictures)
    if n == 0:
        return 0.0
    has_question = question in categories_with_pictures
    if balanced:
        return 0.5 ** pictures if has_question and n > 1 else 1.0
    return ((n - 1) / n if has_question else 1.0) ** pictures
