// Run on the element, in the press watch's world where the page cannot reach, with the point
// its click aims at. A disabled control waits. Unless told not to, the box must be where it
// was after the next frame (or a short wait where no frame comes, as behind another page):
// animations, of style or of script, move it by then.
// The point must hit the element, something inside it, one of its labels (which pass the
// click on), or the host of the closed shadow root it lies in (the hit test and the press's
// path both stop there). Then the watch of the document the press lands in is taken as it
// stands, and answered as an object; else a word: "detached", "disabled", "moving",
// "outside", or "covered" and what covers it.
