// signing lands here
