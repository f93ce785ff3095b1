// placeholder until the JSON layer lands
